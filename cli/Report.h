#pragma once
// What a command tells when it ends: lines for people on stdout, nothing but errors with --quiet, or, with
// --json, one object on stdout for scripts: {"program", "command", the command's fields, "ok", "exit",
// and "error" when it failed}. Errors always go to stderr as well.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A JSON string literal of UTF-8 text.
std::string jsonString(std::string_view text);

// The fields of one JSON object, in the order given.
class JsonObject {
  public:
    JsonObject& add(std::string_view key, std::string_view value);
    JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JsonObject& add(std::string_view key, std::int64_t value);
    JsonObject& add(std::string_view key, std::uint64_t value) {
        return add(key, static_cast<std::int64_t>(value));
    }
    JsonObject& add(std::string_view key, int value) { return add(key, static_cast<std::int64_t>(value)); }
    JsonObject& add(std::string_view key, bool value);
    // A value already in JSON: an array or object.
    JsonObject& addRaw(std::string_view key, std::string_view json);
    std::string text() const;

  private:
    std::string fields_;
};

class Report {
  public:
    enum class Mode { Lines, Quiet, Json };
    explicit Report(std::string program) : program_(std::move(program)) {}

    void setMode(Mode mode) { mode_ = mode; }
    Mode mode() const { return mode_; }
    void setCommand(std::string command) { command_ = std::move(command); }

    // A line for people, on stdout; not with --quiet or --json.
    void line(std::string_view text) const;
    // The result object's fields, and the elements of its "items" array.
    JsonObject& fields() { return fields_; }
    void item(const JsonObject& element) { items_.push_back(element.text()); }

    // A failure the command reports itself: on stderr now, and in the result object at the end.
    void error(const std::string& message);
    // Ends the command with its exit status; with --json prints the object. Returns the status.
    int finish(int exitStatus, const std::string& error = "");

  private:
    std::string program_, command_;
    Mode mode_ = Mode::Lines;
    JsonObject fields_;
    std::vector<std::string> items_;
    std::string error_;
    bool finished_ = false;
};

} // namespace cli
