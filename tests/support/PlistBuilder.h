#pragma once
// Property-list values written as nested calls, for simulated Apple devices:
// Dict({{"BatteryCurrentCapacity", Uint(80)}, {"DeviceName", Str("Lab phone")}}).
// Each call gives a new node that its parent takes over.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <plist/plist.h>

namespace qdrm::test::plist {

inline plist_t Uint(std::uint64_t value) { return plist_new_uint(value); }
// An error code of the Apple libraries, as the simulated devices take them.
inline plist_t Error(int code) { return plist_new_uint(static_cast<std::uint64_t>(static_cast<std::int64_t>(code))); }
inline plist_t Str(const std::string& text) { return plist_new_string(text.c_str()); }
inline plist_t Bool(bool value) { return plist_new_bool(value ? 1 : 0); }
inline plist_t Data(const std::string& bytes) { return plist_new_data(bytes.data(), bytes.size()); }
inline plist_t Real(double value) { return plist_new_real(value); }

inline plist_t Dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : items) plist_dict_set_item(dict, key, value);
    return dict;
}

inline plist_t Array(std::initializer_list<plist_t> items) {
    plist_t array = plist_new_array();
    for (plist_t item : items) plist_array_append_item(array, item);
    return array;
}

// Sets every member of `items` in `dict` (replacing those of the same name) and frees `items`.
inline void Merge(plist_t dict, plist_t items) {
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(items, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(items, iterator, &key, &value);
        if (!value) break;
        plist_dict_set_item(dict, key, plist_copy(value));
        free(key);
    }
    free(iterator);
    plist_free(items);
}

}  // namespace qdrm::test::plist
