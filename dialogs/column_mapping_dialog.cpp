// The column-mapping dialog of the Excel/CSV import.
#include "app/corvane_app.h"
#include "dialogs/dialog_util.h"
#include "importing/member_import.h"
#include "store/text_rules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include <memory>
#include <optional>

namespace corvane {

// Shows the rows already read from a file and lets the user pick which column holds each of the
// three fields. The header checkbox rebuilds the column labels, resets the choices and redraws the
// preview. Import merges the mapped rows into the member list.
QWidget* CorvaneApp::_open_column_mapping_dialog(std::vector<QStringList> rows_read,
                                                 const QString& file_name) {
    // Held for the dialog's whole life; the file is not read again.
    const auto rows = std::make_shared<const Rows>(std::move(rows_read));

    QWidget* window = new_tool_window(root, QStringLiteral("Import Members - ") + file_name,
                                      "column_mapping_dialog");
    window->setFixedSize(500, 420);

    auto* grid = new QGridLayout(window);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);

    // The count is of all rows read, a header row included.
    auto* loaded =
        new QLabel(QStringLiteral("Loaded %1 row(s) from %2.").arg(rows->size()).arg(file_name));
    loaded->setObjectName(QStringLiteral("loaded_label"));
    grid->addWidget(loaded, 0, 0, 1, 2, Qt::AlignLeft);

    auto* header_var = new QCheckBox(QStringLiteral("First row contains column headers"));
    header_var->setObjectName(QStringLiteral("header_check"));
    header_var->setChecked(true);
    grid->addWidget(header_var, 1, 0, 1, 2, Qt::AlignLeft);

    // Puts a right-aligned caption in column 0 and a non-editable combo box in column 1 of the
    // given grid row, and returns the combo.
    auto add_choice = [&](int row, const QString& caption, const char* name) {
        auto* label = new QLabel(caption);
        grid->addWidget(label, row, 0, Qt::AlignRight);
        auto* combo = new QComboBox;
        combo->setObjectName(QString::fromLatin1(name));
        combo->setEditable(false);
        combo->setMinimumContentsLength(32);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        grid->addWidget(combo, row, 1, Qt::AlignLeft);
        return combo;
    };
    QComboBox* first_combo =
        add_choice(2, QStringLiteral("First Name column:"), "first_name_combo");
    QComboBox* last_combo = add_choice(3, QStringLiteral("Last Name column:"), "last_name_combo");
    QComboBox* email_combo = add_choice(4, QStringLiteral("Email column:"), "email_combo");

    QLabel* caption = gray_text(QStringLiteral("Preview (first 3 data rows):"));
    caption->setContentsMargins(0, 8, 0, 0);
    grid->addWidget(caption, 5, 0, 1, 2, Qt::AlignLeft);

    QLabel* preview = gray_text(QString());
    preview->setObjectName(QStringLiteral("preview_label"));
    preview->setWordWrap(true);
    preview->setFixedWidth(470);
    preview->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text, so cell contents from the file are never read as markup.
    preview->setTextFormat(Qt::PlainText);
    grid->addWidget(preview, 6, 0, 1, 2, Qt::AlignLeft | Qt::AlignTop);

    auto* import_button = new QPushButton(QStringLiteral("Import"));
    import_button->setObjectName(QStringLiteral("import_button"));
    grid->addWidget(import_button, 7, 0, 1, 2, Qt::AlignHCenter);
    grid->setRowStretch(6, 1);

    const QList<QComboBox*> combos{first_combo, last_combo, email_combo};

    // The labels are recomputed from the rows on each call, using the checkbox as it stands then.
    auto column_options = [rows, header_var] {
        return column_labels(*rows, header_var->isChecked());
    };
    // The guessed indices go straight into the combos. An index of -1 leaves a combo with no
    // selection, which do_import refuses.
    auto apply_guesses = [rows, header_var, first_combo, last_combo, email_combo] {
        const ColumnChoice guess = guess_columns(*rows, header_var->isChecked());
        first_combo->setCurrentIndex(guess.first_name);
        last_combo->setCurrentIndex(guess.last_name);
        email_combo->setCurrentIndex(guess.email);
    };
    auto refresh_preview = [rows, header_var, preview] {
        preview->setText(preview_text(*rows, header_var->isChecked()));
    };
    // Clearing a combo drops its current index, which is why the guesses are always applied after
    // a refill.
    auto fill_options = [column_options, combos] {
        const QStringList labels = column_options();
        for (QComboBox* combo : combos) {
            combo->clear();
            combo->addItems(labels);
        }
    };
    // The order matters: the options must exist before the guesses select among them.
    auto on_header_toggle = [fill_options, apply_guesses, refresh_preview] {
        fill_options();
        apply_guesses();  // the user's earlier choices are discarded on purpose
        refresh_preview();
    };

    auto do_import = [this, rows, file_name, window, header_var, first_combo, last_combo,
                      email_combo] {
        const ColumnChoice columns{first_combo->currentIndex(), last_combo->currentIndex(),
                                   email_combo->currentIndex()};
        // Any combo left without a choice stops the import with an error; the dialog stays open so
        // the user can pick.
        if (columns.first_name < 0 || columns.last_name < 0 || columns.email < 0) {
            prompts.error(window, APP_NAME,
                          QStringLiteral("Select a column for First Name, Last Name, and Email."));
            return;
        }
        const bool header_row = header_var->isChecked();

        ImportCounts counts;
        // The merge writes the counts through a reference capture; they are read only after _save
        // returns.
        _save([&] {
            // data_rows is given the header flag, so a header row is left out of the merge when
            // the box is checked.
            counts = merge_mapped_rows(data->members, data_rows(*rows, header_row), columns);
        });
        _refresh_tree();
        log(QStringLiteral("Excel/CSV import (%1): %2 added, %3 already in list, %4 row(s) "
                           "skipped (missing/invalid email).")
                // One pass: a "%2" in the file name must stay as it is.
                .arg(file_name, QString::number(counts.added), QString::number(counts.skipped),
                     QString::number(counts.malformed)));
        // The dialog closes first, and the summary is parented to the main window, which outlives
        // it.
        window->close();
        prompts.information(
            root, APP_NAME,
            QStringLiteral("Added %1 new member(s).\n%2 were already in your list.\n%3 row(s) "
                           "skipped (missing/invalid email).")
                .arg(counts.added)
                .arg(counts.skipped)
                .arg(counts.malformed));
    };

    // The window is the context, so both connections end when the window is destroyed.
    connect(header_var, &QCheckBox::toggled, window, on_header_toggle);
    connect(import_button, &QPushButton::clicked, window, do_import);

    // Same order as a header toggle, for the initial state.
    fill_options();
    apply_guesses();
    refresh_preview();
    window->show();
    return window;
}

}  // namespace corvane
