#pragma once

#include <QString>

#include <chrono>

namespace corvane {

// Where a mail connection goes. The program uses the provider's fixed hosts; tests point
// the same code at servers on 127.0.0.1 with a test CA.
struct MailEndpoint {
    QString host;
    int port = 0;
    QString ca_file;  // empty: the system trust store
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds io_timeout{120000};  // longest wait without progress
};

MailEndpoint gmail_smtp_endpoint();  // submission, STARTTLS
MailEndpoint gmail_imap_endpoint();  // implicit TLS

}  // namespace corvane
