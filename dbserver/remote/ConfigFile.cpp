/*
 * Reads, edits and writes an INI-style text of named sections, each holding ordered key=value
 * pairs. parse builds a ConfigFile from text, find and section look sections up by name, get and
 * set work inside one section, and text writes it all back in order. read feeds readWholeFile's
 * content to parse, and writeFileAtomically hands the whole text to fsutil, turning its failures
 * into DbError.
 */
#include "dbserver/remote/ConfigFile.h"

#include "dbserver/DbError.h"
#include "fsutil/Io.h"
#include "fsutil/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace dbserver::remote {

namespace fs = std::filesystem;

// Only the first matching pair counts, since parse keeps duplicate keys.
std::string ConfigSection::get(const std::string& key, const std::string& fallback) const {
    for (const auto& [known, value] : values)
        if (known == key) return value;
    return fallback;
}

// An existing key keeps its position; a new key goes at the end.
void ConfigSection::set(const std::string& key, const std::string& value) {
    for (auto& [known, old] : values)
        if (known == key) {
            old = value;
            return;
        }
    values.emplace_back(key, value);
}

ConfigSection* ConfigFile::find(const std::string& name) {
    for (auto& section : sections)
        if (section.name == name) return &section;
    return nullptr;
}
const ConfigSection* ConfigFile::find(const std::string& name) const {
    return const_cast<ConfigFile*>(this)->find(name);
}

ConfigSection& ConfigFile::section(const std::string& name) {
    if (auto* found = find(name)) return *found;
    // Repeated [name] headers in parse therefore merge into the first section with that name.
    sections.push_back({name, {}});
    return sections.back();
}

void ConfigFile::remove(const std::string& name) {
    std::erase_if(sections, [&](const ConfigSection& section) { return section.name == name; });
}

std::string ConfigFile::text() const {
    std::string out;
    for (const auto& section : sections) {
        // Sections a{x=1} and b give "[a]\nx=1\n\n[b]\n": a blank line between sections, none
        // before the first.
        out += (out.empty() ? "[" : "\n[") + section.name + "]\n";
        for (const auto& [key, value] : section.values)
            out += key + "=" + value + "\n";
    }
    return out;
}

ConfigFile ConfigFile::parse(const std::string& text, const std::string& shownName) {
    ConfigFile file;
    std::istringstream lines(text);
    int number = 0;
    ConfigSection* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Dropping the carriage return lets CRLF files parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        line.erase(0, start);
        if (line.front() == '[') {
            if (line.back() != ']')
                throw DbError(shownName + ", line " + std::to_string(number) + ": a section lacks its ']'");
            // The name is kept as written, so "[ a ]" names the section " a ".
            current = &file.section(line.substr(1, line.size() - 2));
            continue;
        }
        const size_t equals = line.find('=');
        // A key=value line before any section header is an error.
        if (equals == std::string::npos || !current)
            throw DbError(shownName + ", line " + std::to_string(number) +
                          ": expected [section] or key=value, found \"" + line + "\"");
        std::string key = line.substr(0, equals);
        // Only the key's trailing blanks go; "k = v" stores key "k" and value " v".
        key.erase(key.find_last_not_of(" \t") + 1);
        current->values.emplace_back(key, line.substr(equals + 1));
    }
    return file;
}

ConfigFile ConfigFile::read(const fs::path& file, bool mustExist) {
    std::error_code ec;
    // With mustExist false, a missing file, or a failed check for it, reads as an empty
    // configuration.
    if (!mustExist && !fs::exists(file, ec)) return {};
    return parse(readWholeFile(file), file.string());
}

std::string readWholeFile(const fs::path& file) {
    const fsutil::Fd fd = fsutil::io::openForReading(file);
    if (!fd)
        throw DbError("cannot read " + file.string() + ": " + std::strerror(errno),
                      errno == ENOENT ? DbErrorKind::NotFound : DbErrorKind::Io);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = fsutil::io::read(fd.get(), buffer, sizeof buffer);
        if (got < 0)
            throw DbError("cannot read " + file.string() + ": " + std::strerror(static_cast<int>(-got)),
                          DbErrorKind::Io);
        if (got == 0) return content;
        content.append(buffer, static_cast<size_t>(got));
    }
}

void writeFileAtomically(const fs::path& file, const std::string& content) {
    try {
        fsutil::io::writeFileWhole(fs::absolute(file), content);
    } catch (const std::system_error& error) {
        throw DbError("cannot write " + file.string() + ": " + error.what(), DbErrorKind::Io);
    }
}

} // namespace dbserver::remote
