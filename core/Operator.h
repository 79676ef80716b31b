#pragma once
// Whoever a job answers to: the window with its message boxes, status line, progress bar and abort button,
// or a command line and a log, with stderr lines and an exit code. Every call comes on the thread that runs
// the job.
#include <cstdint>
#include <string>

namespace core {

enum class Answer { Yes, No };

// How a message reads: a plain message, an information box, or a failure the job went on after.
enum class Tone { Plain, Information, Error };

class Operator {
  public:
    virtual ~Operator() = default;
    // A question with Yes and No; true only for Yes. Nobody there to answer: the default.
    virtual bool ask(const std::string& question, Answer defaultAnswer) = 0;
    virtual void tell(Tone tone, const std::string& text) = 0;
    // What the job does now, for a status line.
    virtual void status(const std::string& text) = 0;
    // How far the current step is, in bytes; called often while a step runs.
    virtual void progress(const std::string& step, std::uint64_t done, std::uint64_t total) = 0;
    // True once the operator asked the job to stop.
    virtual bool cancelled() = 0;
    // A server call starts or has ended: the window shows its busy signs meanwhile.
    virtual void serverCall(bool /*running*/) {}
    // The automatic backup turns to a company.
    virtual void companyStarting(const std::string& /*code*/, const std::string& /*databasePath*/,
                                 const std::string& /*imageFolder*/) {}
};

} // namespace core
