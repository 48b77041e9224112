// A registry subtree as a test found it, put back when the test is done:
// tests that register COM classes or type libraries in a shared Wine prefix
// leave it as it was, whether the keys were there before or not.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace registry_test {

class SavedRegistryKey {
public:
    // Reads root\path, in this process's registry view, with everything
    // below it; a missing key is a state too.
    SavedRegistryKey(HKEY root, std::wstring path) : m_root(root), m_path(std::move(path)) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(m_root, m_path.c_str(), 0, KEY_READ, &key) ==
            ERROR_SUCCESS) {
            m_saved = read(key, L"");
            RegCloseKey(key);
        }
    }
    SavedRegistryKey(const SavedRegistryKey&) = delete;
    SavedRegistryKey& operator=(const SavedRegistryKey&) = delete;

    // Deletes whatever is there now and writes back what was read. True when
    // every write succeeded.
    bool restore() const {
        const LSTATUS deleted = RegDeleteTreeW(m_root, m_path.c_str());
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return false;
        return !m_saved || write(m_root, m_path, *m_saved);
    }

private:
    struct Value {
        std::wstring name;
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
    };
    struct Node {
        std::wstring name;
        std::vector<Value> values;
        std::vector<Node> children;
    };

    static Node read(HKEY key, std::wstring name) {
        Node node{std::move(name), {}, {}};
        DWORD subkeys = 0, longestSubkey = 0, values = 0, longestValueName = 0, longestData = 0;
        if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longestSubkey, nullptr,
                             &values, &longestValueName, &longestData, nullptr,
                             nullptr) != ERROR_SUCCESS)
            return node;
        for (DWORD i = 0; i < values; ++i) {
            std::wstring valueName(longestValueName + 1, L'\0');
            DWORD nameLength = longestValueName + 1;
            Value value;
            value.data.resize(longestData);
            DWORD dataSize = longestData;
            if (RegEnumValueW(key, i, valueName.data(), &nameLength, nullptr, &value.type,
                              value.data.data(), &dataSize) != ERROR_SUCCESS)
                continue;
            valueName.resize(nameLength);
            value.name = std::move(valueName);
            value.data.resize(dataSize);
            node.values.push_back(std::move(value));
        }
        for (DWORD i = 0; i < subkeys; ++i) {
            std::wstring childName(longestSubkey + 1, L'\0');
            DWORD nameLength = longestSubkey + 1;
            if (RegEnumKeyExW(key, i, childName.data(), &nameLength, nullptr, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS)
                continue;
            childName.resize(nameLength);
            HKEY child = nullptr;
            if (RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, &child) !=
                ERROR_SUCCESS)
                continue;
            node.children.push_back(read(child, childName));
            RegCloseKey(child);
        }
        return node;
    }

    static bool write(HKEY parent, const std::wstring& name, const Node& node) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        bool written = true;
        for (const Value& value : node.values) {
            written = written &&
                      RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                                     static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
        }
        for (const Node& child : node.children) written = write(key, child.name, child) && written;
        RegCloseKey(key);
        return written;
    }

    HKEY m_root;
    std::wstring m_path;
    std::optional<Node> m_saved;
};

}  // namespace registry_test
