#pragma once
// Every message box and file dialog of the program goes through this seam, so tests can answer them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QWidget;

struct OpenFileRequest {
    std::string fileName;   // pre-filled name, possibly empty
    std::string initialDir; // start folder
    std::string filter;     // "shown|pattern"
};

enum class DefaultAnswer { Yes, No };

// A database server this desktop does not trust yet, as the window shows it before the first connection.
struct ServerTrustRequest {
    std::string address;                      // host:port
    std::string fingerprint;                  // of the certificate the server presents now
    std::optional<std::string> trustedBefore; // the fingerprint trusted before, when it has changed
};
struct ServerLogin {
    std::string account, password;
};

// One generation of a company, as the History dialog lists it.
struct GenerationRow {
    std::string id;   // its short id
    std::string date; // local time
    std::uint64_t size = 0, added = 0;
};

class IDialogs {
  public:
    virtual ~IDialogs() = default;
    // A dialog titled with the application title, no icon, one OK button.
    virtual void plainMessage(const std::string& text) = 0;
    // Title "Warning", exclamation icon, "&Yes" and "&No", the default one marked; true only for Yes.
    virtual bool warningQuestion(const std::string& text,
                                 DefaultAnswer defaultAnswer = DefaultAnswer::Yes) = 0;
    // Title "Information", information icon, one OK button.
    virtual void information(const std::string& text) = 0;
    // The default error handler's box: application title, stop icon, OK.
    virtual void errorBox(const std::string& text) = 0;
    // The open-file dialog; the chosen or typed name, or nothing when cancelled.
    virtual std::optional<std::string> openFile(const OpenFileRequest& request) = 0;
    // A folder dialog with a title; the chosen folder, or nothing when cancelled.
    virtual std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) = 0;
    // Asks whether to trust a database server, showing its fingerprint, and for the account to log in with;
    // nothing when the operator declines.
    virtual std::optional<ServerLogin> trustServer(const ServerTrustRequest& request) = 0;
    // The History dialog: a company's generations (newest first) and a chart; the row chosen to restore.
    virtual std::optional<size_t> chooseGeneration(const std::string& company,
                                                   const std::vector<GenerationRow>& rows) = 0;
};

class QtDialogs final : public IDialogs {
  public:
    explicit QtDialogs(QWidget* owner) : owner_(owner) {}
    void plainMessage(const std::string& text) override;
    bool warningQuestion(const std::string& text, DefaultAnswer defaultAnswer = DefaultAnswer::Yes) override;
    void information(const std::string& text) override;
    void errorBox(const std::string& text) override;
    std::optional<std::string> openFile(const OpenFileRequest& request) override;
    std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override;
    std::optional<size_t> chooseGeneration(const std::string& company,
                                           const std::vector<GenerationRow>& rows) override;
    std::optional<ServerLogin> trustServer(const ServerTrustRequest& request) override;

  private:
    QWidget* owner_;
};

// The error box's text: a full stop is added when the message is not empty and its last character's code is
// above that of the full stop.
std::string errorBoxText(const std::string& message);

// The program file's name without its folder, cut before its first "."; the first character kept, the rest
// lower-cased.
std::string applicationTitle(const std::string& programPath);
