// The preview window from which a send starts.
#include "app/corvane_app.h"

#include "compose/body_rendering.h"
#include "dialogs/dialog_util.h"
#include "store/attachments.h"
#include "store/text_rules.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace corvane {

namespace {

// Stand-ins when nobody is checked or no sending address is set.
const QString SAMPLE_EMAIL = QStringLiteral("sample.member@example.com");
// Used only to build the unsubscribe link. The From line shows "(not set)" instead.
const QString PLACEHOLDER_SENDER = QStringLiteral("your.address@example.com");
// Only these two extensions are drawn. Other image paths get a text caption.
const QStringList PREVIEWABLE_EXTENSIONS = {QStringLiteral(".png"), QStringLiteral(".gif")};
// In pixels; see the factor computed for each image below.
constexpr int IMAGE_SIZE_LIMIT = 500;

// A label that runs a callback on a left-button press and consumes the event. Other buttons fall
// through to QLabel.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, std::function<void()> on_click)
        : QLabel(text), m_on_click(std::move(on_click)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            m_on_click();
            event->accept();
            return;
        }
        QLabel::mousePressEvent(event);
    }

private:
    std::function<void()> m_on_click;
};

// Keeps every factor-th pixel across and down, starting with the first.
QImage subsample(const QImage& source, int factor) {
    // Converting first guarantees four bytes per pixel, which the QRgb casts below depend on.
    const QImage src = source.convertToFormat(QImage::Format_ARGB32);
    // Rounds up, so the last partial block keeps a pixel; e.g. width 1001 with factor 2 gives 501
    // columns: 0, 2, ..., 1000.
    const int w = (src.width() + factor - 1) / factor;
    const int h = (src.height() + factor - 1) / factor;
    QImage out(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        // y * factor stays below the source height because y is below the rounded-up quotient.
        const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y * factor));
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) dst[x] = in[x * factor];
    }
    return out;
}

}  // namespace

// Copies recipients and settings under the lock and renders the plain body for the first checked
// recipient, or for a sample. It then builds the preview window. The send button passes the
// recipient list copied here to _confirm_and_send, so checks changed after opening do not affect
// that send.
void CorvaneApp::open_preview() {
    std::vector<MemberPtr> recipients;
    QString first_name, last_name, email, sending_address, body_template, subject;
    QStringList attachments;
    {
        std::lock_guard guard(data->lock);
        recipients = data->recipients();
        if (!recipients.empty()) {
            first_name = recipients.front()->first_name();
            last_name = recipients.front()->last_name();
            email = recipients.front()->email();
        } else {
            first_name = QStringLiteral("Sample");
            last_name = QStringLiteral("Member");
            email = SAMPLE_EMAIL;
        }
        sending_address = data->settings.gmail_address();
        body_template = data->settings.body_template();
        subject = data->settings.subject();
        attachments = data->settings.attachments();
    }

    // With no sending address set, the link is built from the placeholder so the preview can still
    // render.
    const QString link_sender = sending_address.isEmpty() ? PLACEHOLDER_SENDER : sending_address;
    const QString link = build_unsubscribe_link(link_sender, email);
    QString plain;
    try {
        // Only the plain rendering is shown; the HTML body is not previewed.
        plain = render_bodies(body_template, first_name, link).plain;
    } catch (const TemplateError& e) {
        // Every kind of template fault is told, malformed braces included.
        prompts.error(root, APP_NAME,
                      QStringLiteral("Template error - check your placeholders: ") + e.text());
        // Returns before any window is built.
        return;
    }
    // Every occurrence of the link in the text becomes a marker; the clickable link is placed
    // below the body.
    const QString display_text =
        QString(plain).replace(link, QStringLiteral("[Unsubscribe link - see below]"));

    _log_attachment_status();

    QWidget* window = new_tool_window(root, QStringLiteral("Preview Email"), "preview_window");
    window->resize(600, 960);
    auto* grid = new QGridLayout(window);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setColumnStretch(0, 1);

    QString as_text = QStringLiteral("Previewing as: %1 %2 <%3>").arg(first_name, last_name, email);
    if (recipients.empty())
        as_text += QStringLiteral("  (no one checked - showing sample)");
    QLabel* as_label = gray_text(as_text);
    as_label->setObjectName(QStringLiteral("preview_as"));
    as_label->setTextFormat(Qt::PlainText);
    grid->addWidget(as_label, 0, 0, Qt::AlignLeft);

    auto* from_label = new QLabel(sending_address.isEmpty()
                                      ? QStringLiteral("From: (not set)")
                                      : QStringLiteral("From: ") + sending_address);
    from_label->setObjectName(QStringLiteral("preview_from"));
    from_label->setTextFormat(Qt::PlainText);
    grid->addWidget(from_label, 1, 0, Qt::AlignLeft);

    auto* subject_label = new QLabel(QStringLiteral("Subject: ") + subject);
    subject_label->setObjectName(QStringLiteral("preview_subject"));
    subject_label->setTextFormat(Qt::PlainText);
    QFont subject_font = subject_label->font();
    subject_font.setPointSize(10);
    subject_font.setBold(true);
    subject_label->setFont(subject_font);
    grid->addWidget(subject_label, 2, 0, Qt::AlignLeft);

    // Body area: a frame at the top-left of a vertically scrolling area.
    auto* area = new QScrollArea;
    area->setObjectName(QStringLiteral("preview_body_area"));
    area->setFrameShape(QFrame::NoFrame);
    // Not resizable: the frame keeps the size its fixed-size layout gives it, and the area scrolls
    // over it.
    area->setWidgetResizable(false);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* vbar = new QScrollBar(Qt::Vertical);
    vbar->setObjectName(QStringLiteral("preview_scroll"));
    QScrollBar* inner = area->verticalScrollBar();
    // The page step is copied along with the range, so page clicks on the outer bar move by the
    // visible height.
    connect(inner, &QScrollBar::rangeChanged, vbar, [vbar, inner](int min, int max) {
        vbar->setRange(min, max);
        vbar->setPageStep(inner->pageStep());
    });
    connect(inner, &QScrollBar::valueChanged, vbar, &QScrollBar::setValue);
    connect(vbar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    grid->addWidget(area, 3, 0);
    grid->addWidget(vbar, 3, 1);
    grid->setRowStretch(3, 1);

    auto* frame = new QWidget;
    frame->setObjectName(QStringLiteral("preview_frame"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);  // the frame follows its contents

    auto* body_label = new QLabel(display_text);
    body_label->setObjectName(QStringLiteral("preview_body"));
    body_label->setTextFormat(Qt::PlainText);  // the template is text, never markup
    body_label->setWordWrap(true);
    body_label->setFixedWidth(560);
    body_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(body_label, 0, Qt::AlignLeft);

    auto* link_label = new LinkLabel(QStringLiteral("\u2192 Unsubscribe"), [this, link] {
        // The link's UTF-8 bytes are parsed in tolerant mode before opening.
        prompts.open_url(QUrl::fromEncoded(link.toUtf8(), QUrl::TolerantMode));
    });
    link_label->setObjectName(QStringLiteral("preview_unsubscribe"));
    QPalette blue = link_label->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    link_label->setPalette(blue);
    QFont link_font = link_label->font();
    link_font.setPointSize(10);
    link_font.setUnderline(true);
    link_label->setFont(link_font);
    link_label->setCursor(Qt::PointingHandCursor);
    column->addWidget(link_label, 0, Qt::AlignLeft);

    if (attachments.isEmpty()) {
        QLabel* note = gray_text(QStringLiteral("(No attachments configured - Tools > Manage Attachments)"));
        note->setObjectName(QStringLiteral("preview_no_attachments"));
        column->addWidget(note, 0, Qt::AlignLeft);
    }

    // Paths are split into images, other files and paths missing on disk.
    const AttachmentSplit split = split_attachments(attachments);
    QList<qint64> pixmap_keys;
    for (const QString& path : split.images) {
        const QString name = attachment_file_name(path);
        // The extension is lowercased, so ".PNG" is drawn too.
        if (PREVIEWABLE_EXTENSIONS.contains(attachment_extension(path).toLower())) {
            QImageReader reader(path);
            QImage image = reader.read();
            if (!image.isNull()) {
                // Integer division by the limit; e.g. 1200x800 gives max(1, 2, 1) = 2, so a
                // 600x400 image. An image under 1000 pixels in both directions keeps factor 1 and
                // is left at full size.
                const int factor = std::max({1, image.width() / IMAGE_SIZE_LIMIT,
                                             image.height() / IMAGE_SIZE_LIMIT});
                if (factor > 1)
                    image = subsample(image, factor);
                const QPixmap pixmap = QPixmap::fromImage(image);
                // The pixmap is kept in _preview_images and its cache key recorded, so this window
                // can later remove only its own images.
                _preview_images.append(pixmap);
                pixmap_keys.append(pixmap.cacheKey());
                auto* image_label = new QLabel;
                image_label->setObjectName(QStringLiteral("preview_image"));
                image_label->setPixmap(pixmap);
                column->addWidget(image_label, 0, Qt::AlignLeft);
                continue;
            }
            // A read failure is logged, then falls through to the caption.
            log(QStringLiteral("  [WARN] Could not render preview for %1: %2").arg(name, reader.errorString()));
        }
        QLabel* caption = gray_text(
            QStringLiteral("[Image embedded in email: %1 - preview not available for this file type]").arg(name));
        caption->setObjectName(QStringLiteral("preview_caption"));
        caption->setTextFormat(Qt::PlainText);
        column->addWidget(caption, 0, Qt::AlignLeft);
    }
    area->setWidget(frame);
    // The drawn images live as long as the window that shows them.
    connect(window, &QObject::destroyed, this, [this, pixmap_keys] {
        // Only pixmaps whose keys this window recorded are dropped; other open previews keep
        // theirs.
        _preview_images.removeIf([&](const QPixmap& p) { return pixmap_keys.contains(p.cacheKey()); });
    });

    // Other files appear by file name; missing paths appear as stored.
    QStringList file_parts;
    if (!split.others.isEmpty()) {
        QStringList names;
        for (const QString& path : split.others) names << attachment_file_name(path);
        file_parts << QStringLiteral("File attachment(s): ") + names.join(QStringLiteral(", "));
    }
    if (!split.missing.isEmpty())
        file_parts << QStringLiteral("MISSING on disk: ") + split.missing.join(QStringLiteral(", "));
    if (!file_parts.isEmpty()) {
        QLabel* files = gray_text(file_parts.join(QStringLiteral("   ")));
        files->setObjectName(QStringLiteral("preview_files"));
        files->setTextFormat(Qt::PlainText);
        grid->addWidget(files, 4, 0, Qt::AlignLeft);
    }

    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    auto* send_button = new QPushButton(QStringLiteral("Looks Good - Send Now"));
    send_button->setObjectName(QStringLiteral("send_now"));
    // Disabled when nobody is checked, so the sample recipient can never be sent to.
    send_button->setEnabled(!recipients.empty());
    auto* close_button = new QPushButton(QStringLiteral("Close"));
    close_button->setObjectName(QStringLiteral("preview_close"));
    row->addWidget(send_button);
    row->addWidget(close_button);
    grid->addWidget(buttons, 5, 0, 1, 2, Qt::AlignHCenter);

    // The preview closes before confirmation and receives the recipient list copied when the
    // window opened.
    const auto send_now = [this, window, recipients] {
        window->close();
        _confirm_and_send(recipients);
    };
    // The app is the context here, not the window that the handler closes.
    connect(send_button, &QPushButton::clicked, this, send_now);
    connect(close_button, &QPushButton::clicked, window, &QWidget::close);

    window->show();
}

}  // namespace corvane
