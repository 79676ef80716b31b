#pragma once
// The small settings files of the remote server and its clients: "[section]" lines and "key=value" lines,
// '#' comments. Written whole under a temporary name and renamed into place, owner-only.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace dbserver::remote {

struct ConfigSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;

    // The first value of a key, or the fallback.
    std::string get(const std::string& key, const std::string& fallback = {}) const;
    void set(const std::string& key, const std::string& value);
};

struct ConfigFile {
    std::vector<ConfigSection> sections;

    ConfigSection* find(const std::string& name);
    const ConfigSection* find(const std::string& name) const;
    ConfigSection& section(const std::string& name); // made when missing
    void remove(const std::string& name);
    std::string text() const;

    static ConfigFile parse(const std::string& text, const std::string& shownName);
    // Throws DbError naming the file when it cannot be read; an empty file when `mustExist` is false and
    // there is none.
    static ConfigFile read(const std::filesystem::path& file, bool mustExist = true);
};

// Writes a whole file through the program's I/O layer: a temporary name beside it, flushed, renamed over
// it, the folder flushed. Throws DbError naming the file.
void writeFileAtomically(const std::filesystem::path& file, const std::string& content);
// A whole file's bytes; throws DbError naming the file.
std::string readWholeFile(const std::filesystem::path& file);

} // namespace dbserver::remote
