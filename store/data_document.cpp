/*
 * Holds the program's data.json in memory and moves it between disk, JSON text and the platform
 * credential store. MemberRecord and Settings wrap raw ordered JSON objects and read them
 * leniently. DataDocument groups the members, the settings and any other top-level keys, together
 * with bookkeeping about the credential entry and an unusable file. load_data parses the file over
 * the defaults and, when the settings hold no app password, asks CredentialStore for one.
 * save_data writes the password back only when it differs from what the entry is known to hold,
 * copies an unusable file aside once, and replaces data.json through QSaveFile.
 */
#include "data_document.h"

#include "credential_store.h"
#include "text_rules.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace corvane {

QString json_text(const Json& value) {
    // Numbers, booleans, null, arrays and objects all read as empty text.
    if (!value.is_string())
        return {};
    return utf8_text(value.get_ref<const std::string&>());
}

Json to_json(const QString& text) {
    return Json(text.toStdString());
}

// --- MemberRecord ---

std::shared_ptr<MemberRecord> MemberRecord::make_new(const QString& first_name,
                                                     const QString& last_name,
                                                     const QString& email) {
    // Keys are written in this order, which ordered_json keeps. A new member starts active,
    // selected and with a null last_sent.
    Json j = Json::object();
    j["first_name"] = first_name.toStdString();
    j["last_name"] = last_name.toStdString();
    j["email"] = email.toStdString();
    j["status"] = "active";
    j["selected"] = true;
    j["last_sent"] = nullptr;
    return std::make_shared<MemberRecord>(std::move(j));
}

QString MemberRecord::text(std::string_view key) const {
    const auto it = m_fields.find(key);
    return it == m_fields.end() ? QString() : json_text(*it);
}

std::optional<QString> MemberRecord::status() const {
    const auto it = m_fields.find("status");
    if (it == m_fields.end() || !it->is_string())
        return std::nullopt;
    return json_text(*it);
}

QString MemberRecord::status_for_display() const {
    const auto it = m_fields.find("status");
    if (it == m_fields.end())
        return QStringLiteral("active");
    if (it->is_string())
        return json_text(*it);
    // dump() gives the JSON spelling, so a number 3 shows as "3" and null as "null".
    return QString::fromStdString(it->dump());  // a hand-edited odd value, shown as written
}

bool MemberRecord::is_active() const {
    const auto it = m_fields.find("status");
    // The comparison is exact and case-sensitive: "Active" is not active.
    return it != m_fields.end() && it->is_string() && it->get_ref<const std::string&>() == "active";
}

bool MemberRecord::selected() const {
    const auto it = m_fields.find(key_selected);
    return it != m_fields.end() && it->is_boolean() && it->get<bool>();
}

void MemberRecord::set_text(std::string_view key, const QString& value) {
    m_fields[std::string(key)] = value.toStdString();
}

// --- Settings ---

QString default_body_template() {
    return QStringLiteral(
        "Hi {first_name},\n"
        "\n"
        "[Your message here.]\n"
        "\n"
        "Fraternally,\n"
        "Pellavant\n"
        "\n"
        "---\n"
        "To stop receiving these emails, click here to unsubscribe: {unsubscribe_link}\n");
}

static Json default_settings() {
    // Also the base of every default-constructed Settings, so settings read from a file have these
    // keys first, in this order, before any unknown keys.
    Json s = Json::object();
    s["gmail_address"] = "";
    // Left empty, so a file without app_password makes load_data consult the credential store.
    s["app_password"] = "";
    s["subject"] = "Pellavant - Update";
    s["body_template"] = default_body_template().toStdString();
    s["seconds_between_sends"] = 4;
    s["dry_run"] = true;
    s["attachments"] = Json::array();
    return s;
}

Json DEFAULT_DATA() {
    Json d = Json::object();
    d["members"] = Json::array();
    d["settings"] = default_settings();
    return d;
}

Settings::Settings() : m_values(default_settings()) {}

QString Settings::text(std::string_view key) const {
    const auto it = m_values.find(key);
    return it == m_values.end() ? QString() : json_text(*it);
}

void Settings::set_text(std::string_view key, const QString& value) {
    m_values[std::string(key)] = value.toStdString();
}

const Json& Settings::seconds_between_sends() const {
    // A static null value gives callers a reference that stays valid when the key is absent.
    static const Json absent;
    const auto it = m_values.find("seconds_between_sends");
    return it == m_values.end() ? absent : *it;
}

bool Settings::dry_run() const {
    const auto it = m_values.find("dry_run");
    if (it == m_values.end() || !it->is_boolean())
        return true;
    return it->get<bool>();
}

QStringList Settings::attachments() const {
    QStringList out;
    const auto it = m_values.find("attachments");
    if (it == m_values.end() || !it->is_array())
        return out;
    // Non-string entries are skipped, so the returned list may be shorter than the JSON array.
    for (const auto& e : *it)
        if (e.is_string())
            out << json_text(e);
    return out;
}

void Settings::set_seconds_between_sends(long long seconds) {
    m_values["seconds_between_sends"] = seconds;
}

void Settings::set_dry_run(bool v) {
    m_values["dry_run"] = v;
}

void Settings::set_attachments(const QStringList& paths) {
    Json list = Json::array();
    for (const auto& p : paths)
        list.push_back(p.toStdString());
    m_values["attachments"] = std::move(list);
}

// --- DataDocument ---

DataDocument::DataDocument() = default;

// The members are moved one by one because std::recursive_mutex cannot be moved. The new object
// keeps its own fresh lock.
DataDocument::DataDocument(DataDocument&& other) noexcept
    : members(std::move(other.members)),
      settings(std::move(other.settings)),
      extra(std::move(other.extra)),
      stored_password(std::move(other.stored_password)),
      credential_load_error(std::move(other.credential_load_error)),
      unusable_file_reason(std::move(other.unusable_file_reason)),
      unusable_file_kept(other.unusable_file_kept) {}

DataDocument& DataDocument::operator=(DataDocument&& other) noexcept {
    members = std::move(other.members);
    settings = std::move(other.settings);
    extra = std::move(other.extra);
    stored_password = std::move(other.stored_password);
    credential_load_error = std::move(other.credential_load_error);
    unusable_file_reason = std::move(other.unusable_file_reason);
    unusable_file_kept = other.unusable_file_kept;
    return *this;
}

std::vector<MemberPtr> DataDocument::recipients() const {
    // The lock is recursive, so a thread that already holds it, as save_data does, can call this
    // too.
    std::lock_guard guard(lock);
    std::vector<MemberPtr> out;
    for (const auto& m : members)
        if (m->is_recipient())
            out.push_back(m);
    return out;
}

// --- places ---

QString APP_DIR() {
    // Built from the home folder on every call and returned with the platform's native separators.
    return QDir::toNativeSeparators(QDir::homePath() +
                                    QStringLiteral("/AppData/Local/Brindlehaw/") + APP_NAME);
}

QString DATA_FILE() {
    // Converted back to "/" before appending so the join works whatever separator APP_DIR used,
    // then made native again.
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(APP_DIR()) +
                                    QStringLiteral("/data.json"));
}

QString ICON_PATH() {
    return QDir::toNativeSeparators(QDir::homePath() +
                                    QStringLiteral("/AppData/Local/Brindlehaw/Icon/icon.ico"));
}

StoreError::StoreError(const QString& text)
    : std::runtime_error(text.toStdString()), m_text(text) {}

// --- loading ---

namespace {

// Lets every key of `from` replace the value of the same name in `into` or join at the end.
void merge_keys(Json& into, const Json& from) {
    // Works on top-level keys only. An existing key keeps its position and takes the new value, a
    // new key is appended, and nested objects are replaced whole rather than merged.
    for (auto it = from.begin(); it != from.end(); ++it)
        into[it.key()] = it.value();
}

// Gives a fresh document with every default, carrying the reason so that save_data copies the file
// aside before overwriting it.
DataDocument defaults_with_reason(const QString& reason) {
    DataDocument doc;
    doc.unusable_file_reason = reason;
    return doc;
}

}  // namespace

DataDocument document_from_json_text(const std::string& text) {
    Json parsed;
    try {
        parsed = Json::parse(text);
    } catch (const Json::exception& e) {
        return defaults_with_reason(
            QStringLiteral("not valid JSON (%1)").arg(QString::fromUtf8(e.what())));
    }
    if (!parsed.is_object())
        return defaults_with_reason(QStringLiteral("the top level is not an object"));

    // Merging over DEFAULT_DATA guarantees members and settings keys even when the file lacks
    // them. Other keys follow in file order.
    Json top = DEFAULT_DATA();
    merge_keys(top, parsed);

    DataDocument doc;
    const Json& file_settings = top["settings"];
    // Checked on parsed, not on top, because top always holds at least the default settings
    // object.
    if (parsed.contains("settings")) {
        if (!file_settings.is_object())
            return defaults_with_reason(QStringLiteral("\"settings\" is not an object"));
        // Merged key by key into a default Settings, so keys the file lacks keep their defaults
        // and unknown keys follow them.
        merge_keys(doc.settings.json(), file_settings);
    }
    Json& attachments = doc.settings.json()["attachments"];
    // A non-array attachments value is replaced by an empty array, while other mistyped settings
    // are kept as found.
    if (!attachments.is_array())
        attachments = Json::array();

    Json& members = top["members"];
    // A members value that is not an array is ignored, leaving no members. A single non-object
    // entry instead discards the whole file.
    if (members.is_array()) {
        doc.members.reserve(members.size());
        for (auto& entry : members) {
            if (!entry.is_object())
                return defaults_with_reason(QStringLiteral("a member entry is not an object"));
            // Entries are moved out of top, which is not used for members afterwards.
            doc.members.push_back(std::make_shared<MemberRecord>(std::move(entry)));
        }
    }
    for (auto it = top.begin(); it != top.end(); ++it)
        if (it.key() != "members" && it.key() != "settings")
            doc.extra[it.key()] = it.value();
    return doc;
}

DataDocument load_data() {
    // When no data.json exists, doc stays at the defaults with no unusable reason, so nothing is
    // copied aside at the next save.
    QDir().mkpath(APP_DIR());
    const QString path = DATA_FILE();
    DataDocument doc;
    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            doc = defaults_with_reason(file.errorString());
        } else {
            const QByteArray bytes = file.readAll();
            // A read error after a successful open also counts as an unusable file.
            if (file.error() != QFileDevice::NoError)
                doc = defaults_with_reason(file.errorString());
            else
                doc = document_from_json_text(bytes.toStdString());
        }
    }

    // Only an empty or absent password sends load_data to the credential store. A password found
    // in data.json is used as is and stored_password stays unset, so the next save writes it to
    // the store.
    if (doc.settings.app_password().isEmpty()) {
        const auto result = CredentialStore::instance().read_password();
        if (result.ok) {
            doc.settings.set_app_password(result.found ? result.value : QString());
            // stored_password records what the entry holds, so save_data can skip writing an
            // unchanged password.
            doc.stored_password = result.found ? result.value : QString();
        } else {
            // Unknown what the entry holds: treat it as holding this empty text, so that a
            // save never overwrites a password the store could not hand over just now.
            doc.settings.set_app_password(QString());
            doc.stored_password = QString();
            doc.credential_load_error = result.error;
        }
    }
    return doc;
}

// --- saving ---

namespace {

// Keeps the bytes of a data.json that could not be used, before anything overwrites it.
QString keep_unusable_copy(const QString& path) {
    const QFileInfo info(path);
    // There is nothing to keep when the path is gone or is not a regular file.
    if (!info.exists() || !info.isFile())
        return {};
    // Copy names carry the local time to the second. A clash within the same second adds -2, -3
    // and so on.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copy = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(copy); ++n)
        copy = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    QFile source(path);
    // QFile::copy does not overwrite an existing file, which is why a free name is found first.
    if (!source.copy(copy))
        throw StoreError(QStringLiteral("Could not keep a copy of the unreadable %1: %2")
                             .arg(QDir::toNativeSeparators(path), source.errorString()));
    return copy;
}

}  // namespace

SaveOutcome save_data(DataDocument& doc) {
    // Held across both the credential write and the file write, so another holder of the lock
    // cannot change the document mid-save.
    std::lock_guard guard(doc.lock);
    SaveOutcome outcome;
    const QString dir = APP_DIR();
    if (!QDir().mkpath(dir))
        throw StoreError(QStringLiteral("Could not create the folder %1").arg(dir));

    // The credential entry first, but its failure never stops data.json from being written.
    const QString password = doc.settings.app_password();
    // A write is triggered only when the entry's content is unknown or the password has changed.
    // After a failed read at load, stored_password is "", so an empty password is not written.
    if (!doc.stored_password || *doc.stored_password != password) {
        const QString error = CredentialStore::instance().write_password(password);
        if (error.isEmpty())
            doc.stored_password = password;
        else
            outcome.credential_error = error;
    }

    const QString path = DATA_FILE();
    // The copy is made once per document. If keep_unusable_copy throws, unusable_file_kept stays
    // false and the next save tries again.
    if (!doc.unusable_file_reason.isEmpty() && !doc.unusable_file_kept) {
        outcome.kept_copy = keep_unusable_copy(path);
        doc.unusable_file_kept = true;
    }

#ifdef Q_OS_WIN
    // Line endings follow the platform: CRLF on Windows, LF elsewhere.
    const std::string text = document_to_json_text(doc, "\r\n");
#else
    const std::string text = document_to_json_text(doc, "\n");
#endif
    // Written beside data.json and renamed over it, so a crash or a full disk leaves the
    // old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw StoreError(QStringLiteral("Could not save %1: %2").arg(path, file.errorString()));
    // flush() before commit(): Qt 6.4's commit() ignores a failure of its own final flush
    // and renames the short temporary file over data.json (seen on a full disk).
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw StoreError(QStringLiteral("Could not save %1: %2").arg(path, reason));
    }
    // commit() renames the temporary file over data.json; on failure the old file is left in place
    // and the save throws.
    if (!file.commit())
        throw StoreError(QStringLiteral("Could not save %1: %2").arg(path, file.errorString()));
    return outcome;
}

}  // namespace corvane
