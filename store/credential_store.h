#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace corvane {

// The app password's entry in the platform credential store (service APP_NAME).
// libsecret binds to the first thread that uses it, so every call is handed to one
// thread owned by this object and waited for with a time-out.
class CredentialStore {
public:
    struct ReadResult {
        bool ok = false;     // the store answered
        bool found = false;  // the entry exists
        QString value;
        QString error;  // when !ok
    };

    static CredentialStore& instance();

    ReadResult read_password();
    // Returns "" on success, else the reason.
    QString write_password(const QString& value);

    void set_timeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds timeout() const;

    ~CredentialStore();
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

private:
    CredentialStore();
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace corvane
