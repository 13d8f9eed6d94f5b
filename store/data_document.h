#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

// Keeps key order, which data.json must preserve.
using Json = nlohmann::ordered_json;

QString json_text(const Json& value);  // the text of a JSON string, "" for anything else
Json to_json(const QString& text);

// One member. Keeps every key it was read with, in order; typed accessors apply the
// reading rules shared by the whole program.
class MemberRecord {
public:
    MemberRecord() : m_fields(Json::object()) {}
    explicit MemberRecord(Json fields) : m_fields(std::move(fields)) {}

    // The one way a new member is made: the form and both imports use it.
    static std::shared_ptr<MemberRecord> make_new(const QString& first_name,
                                                  const QString& last_name, const QString& email);

    // Absent (or not text) reads as "".
    QString first_name() const { return text("first_name"); }
    QString last_name() const { return text("last_name"); }
    QString email() const { return text("email"); }
    QString text(std::string_view key) const;

    // The stored status, if any and if it is text.
    std::optional<QString> status() const;
    // What the member table shows: the stored status, "active" when absent.
    QString status_for_display() const;
    // Stored status exactly "active".
    bool is_active() const;
    // Absent or not a boolean counts as false.
    bool selected() const;
    // last_sent text, "" when null, absent or not text.
    QString last_sent() const { return text("last_sent"); }
    // selected and exactly "active".
    bool is_recipient() const { return selected() && is_active(); }

    void set_text(std::string_view key, const QString& value);
    void set_selected(bool value) { m_fields[std::string(key_selected)] = value; }
    void set_status(const QString& value) { set_text("status", value); }

    Json& json() { return m_fields; }
    const Json& json() const { return m_fields; }

private:
    static constexpr std::string_view key_selected = "selected";
    Json m_fields;
};

using MemberPtr = std::shared_ptr<MemberRecord>;

// The settings object. Holds every key (defaults first, then unknown keys), in order.
// app_password lives here in memory but is never written to data.json.
class Settings {
public:
    Settings();
    explicit Settings(Json values) : m_values(std::move(values)) {}

    QString gmail_address() const { return text("gmail_address"); }
    QString app_password() const { return text("app_password"); }
    QString subject() const { return text("subject"); }
    QString body_template() const { return text("body_template"); }
    // The raw value: a hand-edited file may hold anything here.
    const Json& seconds_between_sends() const;
    // true when absent or not a boolean
    bool dry_run() const;
    // Text entries of the attachments list, in order.
    QStringList attachments() const;

    QString text(std::string_view key) const;
    void set_text(std::string_view key, const QString& value);
    void set_gmail_address(const QString& v) { set_text("gmail_address", v); }
    void set_app_password(const QString& v) { set_text("app_password", v); }
    void set_subject(const QString& v) { set_text("subject", v); }
    void set_body_template(const QString& v) { set_text("body_template", v); }
    void set_seconds_between_sends(long long seconds);
    void set_dry_run(bool v);
    // Replaces the list as a whole.
    void set_attachments(const QStringList& paths);

    Json& json() { return m_values; }
    const Json& json() const { return m_values; }

private:
    Json m_values;
};

QString default_body_template();
// members (empty), then settings holding every default, in their order.
Json DEFAULT_DATA();

// The whole document. Owned by the application for the whole run.
struct DataDocument {
    DataDocument();
    DataDocument(DataDocument&& other) noexcept;
    DataDocument& operator=(DataDocument&& other) noexcept;
    DataDocument(const DataDocument&) = delete;
    DataDocument& operator=(const DataDocument&) = delete;

    std::vector<MemberPtr> members;
    Settings settings;
    Json extra = Json::object();  // other top-level keys, in file order

    // Guards the document and data.json; save_data holds it for the whole save.
    mutable std::recursive_mutex lock;

    // Bookkeeping of the store, not part of the file.
    std::optional<QString> stored_password;  // what the credential entry is known to hold
    QString credential_load_error;           // non-empty: the store could not be read at load
    QString unusable_file_reason;            // non-empty: data.json was unusable at load
    bool unusable_file_kept = false;         // the unusable file was copied aside already

    // Members meeting the recipient rule, in list order (takes the lock).
    std::vector<MemberPtr> recipients() const;
};

// Folder and file, derived from the home folder at each call so that tests can move HOME.
QString APP_DIR();
QString DATA_FILE();
QString ICON_PATH();

// A failure the user should see, with a readable text.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const QString& text);
    QString text() const { return m_text; }

private:
    QString m_text;
};

// Parsing of data.json text merged over the defaults (no file access, no credentials).
// Sets unusable_file_reason when the text cannot be used.
DataDocument document_from_json_text(const std::string& text);

// The exact data.json form (app_password left out).
std::string document_to_json_text(const DataDocument& doc, std::string_view newline = "\n");
// The exact form of one value at a given indentation level.
void write_json_value(std::string& out, const Json& value, int level, std::string_view newline);

// Reads data.json and the credential entry. Never fails: an unusable file gives defaults.
DataDocument load_data();

struct SaveOutcome {
    QString credential_error;  // non-empty when the credential store could not be updated
    QString kept_copy;         // path of the copy made of an unusable data.json, if any
};

// Writes the whole document atomically. Throws StoreError when data.json cannot be
// written; a credential store failure does not stop the write and is returned instead.
SaveOutcome save_data(DataDocument& doc);

}  // namespace corvane
