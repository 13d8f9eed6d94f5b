/*
 * Builds the provider's fixed endpoints, SMTP submission on port 587 and IMAP on 993, leaving the
 * other fields at their defaults.
 */
#include "mail_endpoint.h"

namespace corvane {

MailEndpoint gmail_smtp_endpoint() {
    MailEndpoint e;
    e.host = QStringLiteral("smtp.gmail.com");
    e.port = 587;
    return e;
}

MailEndpoint gmail_imap_endpoint() {
    MailEndpoint e;
    e.host = QStringLiteral("imap.gmail.com");
    e.port = 993;
    return e;
}

}  // namespace corvane
