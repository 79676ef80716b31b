/*
 * Builds JSON text by plain string concatenation and emits a command's end result. JsonObject
 * collects comma-joined key:value pairs. Report::finish splices the program and command, the
 * command's own fields, the items array and the ok/exit/error tail into one object, and prints it
 * only in Json mode.
 */
#include "cli/Report.h"

#include <cstdio>
#include <iostream>

namespace cli {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::add(std::string_view key, std::string_view value) {
    return addRaw(key, jsonString(value));
}

JsonObject& JsonObject::add(std::string_view key, std::int64_t value) {
    return addRaw(key, std::to_string(value));
}

JsonObject& JsonObject::add(std::string_view key, bool value) {
    return addRaw(key, value ? "true" : "false");
}

JsonObject& JsonObject::addRaw(std::string_view key, std::string_view json) {
    // A comma precedes every field except the first. Keys are not checked, so a key added twice
    // appears twice.
    fields_ += (fields_.empty() ? "" : ",") + jsonString(key) + ":" + std::string(json);
    return *this;
}

std::string JsonObject::text() const {
    return "{" + fields_ + "}";
}

void Report::line(std::string_view text) const {
    if (mode_ == Mode::Lines) std::cout << text << "\n" << std::flush;
}

void Report::error(const std::string& message) {
    std::cerr << program_ << ": " << message << "\n";
    error_ = message;
}

int Report::finish(int exitStatus, const std::string& failure) {
    // finished_ makes a second call, such as run's call after the command's own finish, return the
    // status without printing again.
    if (finished_ || mode_ != Mode::Json) return exitStatus;
    // An explicit failure takes precedence over the message recorded by error().
    const std::string& error = failure.empty() ? error_ : failure;
    finished_ = true;
    JsonObject result;
    result.add("program", program_);
    if (!command_.empty()) result.add("command", command_);
    std::string text = result.text();
    const std::string fields = fields_.text();
    // A size above 2 means the fields object is not "{}": {"program":"p"} and {"n":3} become
    // {"program":"p","n":3}.
    if (fields.size() > 2) text = text.substr(0, text.size() - 1) + "," + fields.substr(1);
    JsonObject tail;
    if (!items_.empty()) {
        std::string array = "[";
        for (size_t i = 0; i < items_.size(); ++i)
            array += (i ? "," : "") + items_[i];
        tail.addRaw("items", array + "]");
    }
    tail.add("ok", exitStatus == 0).add("exit", exitStatus);
    if (!error.empty()) tail.add("error", error);
    // Drops the closing brace of the head and the opening brace of the tail, then joins the two
    // with a comma.
    std::cout << text.substr(0, text.size() - 1) << "," << tail.text().substr(1) << "\n" << std::flush;
    return exitStatus;
}

} // namespace cli
