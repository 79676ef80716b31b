/*
 * Turns the program's "\"-separated paths into native ones and swaps each missing component for an
 * entry whose name differs only in case. CheckedPath builds on this: it resolves case, makes the
 * path absolute, follows links through weakly_canonical and resolves case again. within() then
 * compares the result with the root component by component and rejects one that lands outside it.
 */
#include "fsutil/Paths.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace fs = std::filesystem;

namespace fsutil {
namespace {
fs::path& driveRootStorage() {
    static fs::path root = "/";
    return root;
}

char lowerAscii(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
} // namespace

void setDriveRoot(fs::path root) {
    driveRootStorage() = std::move(root);
}
const fs::path& driveRoot() {
    return driveRootStorage();
}

// With the default root, "\Data\a.txt" becomes "/Data/a.txt", and "\\srv\share" becomes
// "//srv/share".
fs::path toNative(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    // "\x" is rooted on the current drive, "\\server" and "/x" are left as they are.
    if (!path.empty() && path[0] == '\\' && (path.size() < 2 || path[1] != '\\'))
        return driveRoot() / text.substr(1);
    return fs::path(text);
}

fs::path resolveNative(const fs::path& nativePath) {
    fs::path result = nativePath.root_path();
    // Once one component matches nothing, nothing below it can exist, so the remaining components
    // are appended as written without scanning any folder.
    bool matching = true;
    std::error_code ec;
    for (const fs::path& part : nativePath.relative_path()) {
        if (part.empty() || part == ".") continue;
        fs::path exact = result / part;
        // An exact entry is kept as it stands; symlink_status does not follow links, so a dangling
        // link counts as exact. ".." is never matched against folder entries.
        if (!matching || part == ".." || fs::symlink_status(exact, ec).type() != fs::file_type::not_found) {
            result = std::move(exact);
            continue;
        }
        const fs::path folder = result.empty() ? fs::path(".") : result;
        fs::path found;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // The first matching entry in listing order wins: for "/Data" with only "/data" on
            // disk, the result becomes "/data". A folder that cannot be listed counts as no match.
            if (equalsIgnoringCase(it->path().filename().string(), part.string())) {
                found = it->path().filename();
                break;
            }
        }
        if (found.empty()) {
            matching = false;
            result = std::move(exact);
        } else {
            result /= found;
        }
    }
    if (result.empty() && !nativePath.empty()) result = ".";
    return result;
}

fs::path resolve(std::string_view path) {
    return resolveNative(toNative(path));
}

namespace {
// The case-matched path with every link followed and "." and ".." taken out.
fs::path lookedUp(const fs::path& native) {
    std::error_code ec;
    fs::path absolute = fs::absolute(resolveNative(native), ec);
    if (ec) throw std::system_error(ec, "cannot look up " + native.string());
    // Follows links and drops "." and ".." in the existing leading part of the path, and
    // normalizes the rest lexically.
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) throw std::system_error(ec, "cannot look up " + native.string());
    // A name that matches nothing yet may still differ in case from one that a ".." led to.
    return resolveNative(canonical);
}

bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    // An empty trailing component of the root (left by a final "/") ends the comparison.
    // Components are compared whole, so "/a/bc" is not inside "/a/b".
    for (; r != root.end() && !r->empty(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}
} // namespace

CheckedPath CheckedPath::of(std::string_view programPath) {
    return CheckedPath(lookedUp(toNative(programPath)));
}

CheckedPath CheckedPath::ofNative(const fs::path& nativePath) {
    return CheckedPath(lookedUp(nativePath));
}

CheckedPath CheckedPath::within(const CheckedPath& root, std::string_view programPath) {
    fs::path native = toNative(programPath);
    // The lookup runs after the join, so ".." or a link under the root is followed before
    // contains() judges the result.
    if (native.is_relative()) native = root.path_ / native;
    CheckedPath checked(lookedUp(native));
    if (!root.contains(checked))
        throw std::system_error(EXDEV, std::generic_category(),
                                "the path " + std::string(programPath) + " leads outside " + root.string());
    return checked;
}

CheckedPath CheckedPath::parent() const {
    return CheckedPath(path_.parent_path());
}

CheckedPath CheckedPath::child(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
        throw std::system_error(EINVAL, std::generic_category(),
                                "'" + std::string(name) + "' is not a plain name");
    return CheckedPath(resolveNative(path_ / std::string(name)));
}

bool CheckedPath::contains(const CheckedPath& other) const {
    return inside(path_, other.path_);
}

bool fileExists(std::string_view path) {
    if (path.empty()) return false;
    std::error_code ec;
    const fs::path native = resolve(path);
    if (!fs::is_regular_file(native, ec)) return false;
    (void)fs::last_write_time(native, ec);
    return !ec;
}

std::string programFolder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::string folder = exe.parent_path().string();
    // The separator is added only when missing, so a program in "/" gives "/" and not "//".
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string toUpper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    // star holds the last "*" seen, and resume holds the name position it covers up to. On a
    // mismatch, the "*" takes one more character and matching restarts after it. For "*.txt"
    // against "a.b.txt", the first "." leads to a mismatch at "b"; the star grows past it and the
    // second "." matches through to the end.
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace fsutil
