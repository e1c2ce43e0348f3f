/* kernel_names.cpp: registry of kernel form names. */
#include "common/kernel_names.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {
struct Registry
{
    std::mutex lock;
    std::unordered_map<const void *, std::string> names;
};
Registry &registry()
{
    static Registry r;
    return r;
}
}

void ovra_kernel_register(const void *fn, const char *name)
{
    if (!fn || !name)
        return;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // emplace leaves an existing entry alone, so a form registered again under another name keeps
    // its first one.
    r.names.emplace(fn, name);
}

const char *ovra_kernel_name(const void *fn)
{
    if (!fn)
        return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.names.find(fn);
    // The pointer outlives the lock: no entry is erased or renamed, and rehashing an unordered_map
    // does not move its strings.
    return it == r.names.end() ? nullptr : it->second.c_str();
}
