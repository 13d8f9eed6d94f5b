// The workbook reader against workbooks from real writers and hand-built packages.
#include "importing/xlsx_reader.h"
#include "importing/xml_parts.h"
#include "package_builder.h"

#include <QRandomGenerator>

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <xlsxwriter.h>

using namespace corvane;
using namespace corvane::testing;

using RowList = QList<QStringList>;
// Registers Parts with Qt's meta-type system so it can serve as a QTest data column.
Q_DECLARE_METATYPE(Parts)

namespace {

// Copies reader rows into a QList<QStringList> so QCOMPARE can compare them and print differences.
RowList as_list(const Rows& rows) {
    return RowList(rows.begin(), rows.end());
}

// Writes down every event, joining adjacent character data (readers may split it anywhere).
class Recorder : public XmlHandler {
public:
    // Holds one entry per event: "S name [attr=value]…" for a start tag, "E" for an end tag, and
    // "T text" for a run of character data.
    QStringList events;
    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        QString e = "S " + text_of(name);
        for (const XmlAttribute& a : attrs)
            e += " [" + text_of(a.name) + "=" + text_of(a.value) + "]";
        events << e;
        // Leaving text mode here means text after this tag opens a new "T" entry, so text on
        // either side of an element is never merged.
        m_in_text = false;
    }
    void end() override {
        events << "E";
        m_in_text = false;
    }
    void text(std::string_view t) override {
        // Consecutive text callbacks extend the last entry. A reader that delivers "abc" as "a"
        // then "bc" records the same "T abc" as one that delivers it whole.
        if (!m_in_text)
            events << "T ";
        events.last() += text_of(t);
        m_in_text = true;
    }

private:
    static QString text_of(std::string_view v) {
        QString out = QString::fromUtf8(v.data(), qsizetype(v.size()));
        // A value starting with the UTF-8 byte-order-mark bytes gets U+FEFF prepended, so a mark
        // inside the data is visible in the recording.
        if (v.starts_with("\xEF\xBB\xBF"))
            out.prepend(QChar(0xFEFF));
        // Line feeds become '|' so each event stays on one line in the joined failure text.
        return out.replace(u'\n', u'|');
    }
    bool m_in_text = false;
};

// Runs both readers. When the quick one accepts, the full one must accept too, with the
// same events. Returns whether the quick reader accepted.
bool same_as_full_reader(const QByteArray& xml, QString* why) {
    Recorder quick;
    // The quick reader may decline a document; then nothing is compared, and false reports that it
    // did not accept.
    if (!parse_xml_quick(std::string_view(xml.constData(), size_t(xml.size())), quick))
        return false;
    Recorder full;
    try {
        // Expat throws ImportError on what it refuses. If that happens after the quick reader
        // accepted, the mismatch goes into why and true is still returned.
        parse_xml_full(xml, "part", full);
    } catch (const ImportError& e) {
        *why = "quick reader accepted what expat refuses: " + e.text();
        return true;
    }
    // The event lists are compared entry by entry. On any difference, both lists go into why,
    // separated by "---".
    if (quick.events != full.events) {
        *why = "events differ:\n" + quick.events.join("\n") + "\n---\n" + full.events.join("\n");
    }
    return true;
}

// Reads a part both ways: as read_xlsx_rows does (quick reader, rows of the usual shape
// taken at speed) and with expat alone. Either both fail with the same text or both give the
// same result; why says how they differ.
template <class Read>
bool same_both_ways(Read read, QString* why) {
    QString quick_error, full_error;
    // read(false) takes the quick path as read_xlsx_rows does, and read(true) uses expat alone.
    // Both results start value-initialized, so two failed reads compare equal.
    decltype(read(false)) quick{}, full{};
    try {
        quick = read(false);
    } catch (const ImportError& e) {
        quick_error = e.text();
    }
    try {
        full = read(true);
    } catch (const ImportError& e) {
        full_error = e.text();
    }
    // Failures must agree word for word. Results are compared only once the error texts match, so
    // one way failing while the other reads is reported as differing errors.
    if (quick_error != full_error) {
        *why = "errors differ: \"" + quick_error + "\" / \"" + full_error + "\"";
    } else if (quick != full) {
        *why = "results differ";
    }
    // Reports whether the quick way read the part. When why is empty, expat read it too.
    return quick_error.isEmpty();
}

}  // namespace

class TestXlsxReader : public QObject {
    Q_OBJECT

private:
    // One temporary directory serves the whole test object; each workbook gets its own file in it.
    QTemporaryDir m_dir;
    int m_serial = 0;
    // Files are numbered from one upward, e.g. "book1.xlsx" then "book2.xlsx", so no case
    // overwrites another's workbook.
    QString fresh_path(const QString& ext = QStringLiteral(".xlsx")) {
        return m_dir.filePath(QStringLiteral("book%1%2").arg(++m_serial).arg(ext));
    }

private slots:
    // Letters convert in bijective base 26 with A as 0. "AA" is 1·26 + 1 − 1 = 26, "ZZ" is 26·26 +
    // 26 − 1 = 701, and "XFD" is 24·676 + 6·26 + 4 − 1 = 16383. Letters match without regard to
    // case.
    void columnLetters_data() {
        QTest::addColumn<QString>("letters");
        QTest::addColumn<qint64>("index");
        QTest::newRow("A") << "A" << qint64(0);
        QTest::newRow("Z") << "Z" << qint64(25);
        QTest::newRow("AA") << "AA" << qint64(26);
        QTest::newRow("AZ") << "AZ" << qint64(51);
        QTest::newRow("BA") << "BA" << qint64(52);
        QTest::newRow("ZZ") << "ZZ" << qint64(701);
        QTest::newRow("AAA") << "AAA" << qint64(702);
        QTest::newRow("XFD") << "XFD" << qint64(16383);
        QTest::newRow("lower case") << "xfd" << qint64(16383);
    }
    void columnLetters() {
        QFETCH(QString, letters);
        QFETCH(qint64, index);
        QCOMPARE(_col_letters_to_index(letters), index);
    }

    void columnLettersHugeDoesNotOverflow() {
        const QString letters(200, u'Z');
        // Two hundred Z's need only exceed XLSX_MAX_COLUMNS. A count that wrapped around to a
        // small or negative value would fail here.
        QVERIFY(_col_letters_to_index(letters) > XLSX_MAX_COLUMNS);
    }

    // _cell_col_index returns its second argument, 9 here, when the reference is absent or is not
    // ASCII letters followed by a digit. "AB1xyz" still reads as 1·26 + 2 − 1 = 27, since only
    // leading letters and a digit are needed.
    void cellColumn_data() {
        QTest::addColumn<QString>("ref");
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("index");
        QTest::newRow("C7") << "C7" << true << qint64(2);
        QTest::newRow("lower c7") << "c7" << true << qint64(2);
        QTest::newRow("tail ignored") << "AB1xyz" << true << qint64(27);
        QTest::newRow("absent") << "" << false << qint64(9);
        QTest::newRow("empty") << "" << true << qint64(9);
        QTest::newRow("digits first") << "7C" << true << qint64(9);
        QTest::newRow("letters alone") << "C" << true << qint64(9);
        QTest::newRow("dollar") << "$A$1" << true << qint64(9);
        QTest::newRow("non-ASCII letter") << QStringLiteral("Ä1") << true << qint64(9);
    }
    void cellColumn() {
        QFETCH(QString, ref);
        QFETCH(bool, present);
        QFETCH(qint64, index);
        // present false passes std::nullopt, which differs from an empty but present reference;
        // both give the fallback.
        const std::optional<QStringView> r =
            present ? std::optional<QStringView>(ref) : std::nullopt;
        QCOMPARE(_cell_col_index(r, 9), index);
    }

    // Common shapes, written by libxlsxwriter: shared strings, numbers, booleans, dates,
    // formulas, a gap, an empty row in between, a second sheet that is not read.
    void realWorkbookFromLibxlsxwriter() {
        const QString path = fresh_path();
        // libxlsxwriter's C API takes a char path, so the file name is converted with encodeName.
        lxw_workbook* wb = workbook_new(QFile::encodeName(path).constData());
        QVERIFY(wb);
        lxw_worksheet* ws = workbook_add_worksheet(wb, "Members");
        // The second sheet's text must never appear in the rows, because only the first sheet is
        // read.
        lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
        worksheet_write_string(ws, 0, 0, "First Name", nullptr);
        worksheet_write_string(ws, 0, 1, "Last Name", nullptr);
        worksheet_write_string(ws, 0, 2, "E-Mail", nullptr);
        worksheet_write_string(ws, 1, 0, "Zoë", nullptr);
        worksheet_write_string(ws, 1, 1, "O'Brien & Co <x>", nullptr);
        worksheet_write_string(ws, 1, 2, "zoe@example.org", nullptr);
        worksheet_write_number(ws, 2, 0, 42, nullptr);
        worksheet_write_number(ws, 2, 1, 3.5, nullptr);
        worksheet_write_boolean(ws, 2, 2, 1, nullptr);
        worksheet_write_boolean(ws, 2, 3, 0, nullptr);
        // The date is stored as a number, and the reader returns that serial, 45293, rather than
        // formatted date text.
        lxw_datetime date = {2024, 1, 2, 0, 0, 0};
        worksheet_write_datetime(ws, 4, 0, &date, nullptr);  // row 4: row 3 left out
        worksheet_write_string(ws, 4, 2, "gap before me", nullptr);
        worksheet_write_formula_num(ws, 5, 0, "=1+1", nullptr, 2);
        worksheet_write_string(ws, 6, 0, "", nullptr);  // a blank string cell
        worksheet_write_string(other, 0, 0, "not read", nullptr);
        // workbook_close is what writes the file; the comparison makes any write error stop the
        // test before reading.
        QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));

        const RowList rows = as_list(read_xlsx_rows(path));
        // Numbers keep their short text ("42", "3.5") and booleans become "1" and "0". Skipped row
        // 3 produces no row, so the date row follows directly. Missing B5 gives "", and the
        // formula gives its stored result "2".
        const RowList expected{
            {"First Name", "Last Name", "E-Mail"},
            {QStringLiteral("Zoë"), "O'Brien & Co <x>", "zoe@example.org"},
            {"42", "3.5", "1", "0"},
            {"45293", "", "gap before me"},
            {"2"},
        };
        // libxlsxwriter writes no element for a blank string without a format
        QCOMPARE(rows.mid(0, 5), expected);
        // After the five compared rows, at most one more is allowed, from the blank string cell on
        // row 6.
        QVERIFY(rows.size() <= 6);
    }

    // libxlsxwriter's constant-memory mode writes inline strings.
    void inlineStringsFromLibxlsxwriter() {
        const QString path = fresh_path();
        lxw_workbook_options options = {};
        // Constant-memory mode writes inline strings instead of shared ones. The expected rows
        // show gap cell B2 as "" and the spaces around "spaced" kept.
        options.constant_memory = LXW_TRUE;
        lxw_workbook* wb = workbook_new_opt(QFile::encodeName(path).constData(), &options);
        QVERIFY(wb);
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        worksheet_write_string(ws, 0, 0, "email", nullptr);
        worksheet_write_string(ws, 1, 0, "a@example.org", nullptr);
        worksheet_write_string(ws, 1, 2, "  spaced  ", nullptr);
        QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
        QCOMPARE(as_list(read_xlsx_rows(path)),
                 (RowList{{"email"}, {"a@example.org", "", "  spaced  "}}));
    }

    // openpyxl writes a hidden first sheet; it is still the one read.
    void hiddenFirstSheetFromOpenpyxl() {
        const QString path = fresh_path();
        const QString script = QStringLiteral(
            "import sys, openpyxl\n"
            "wb = openpyxl.Workbook()\n"
            "hidden = wb.active\n"
            "hidden.title = 'Hidden'\n"
            "hidden.append(['first', 'last', 'email'])\n"
            "hidden.append(['Ann', None, 'ann@example.org'])\n"
            "shown = wb.create_sheet('Shown')\n"
            "shown.append(['other'])\n"
            "hidden.sheet_state = 'hidden'\n"
            "wb.active = 1\n"
            "wb.save(sys.argv[1])\n");
        QProcess python;
        // The script runs under /usr/bin/python3 with the workbook path as its argument, and up to
        // 30 seconds are allowed.
        python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, path});
        QVERIFY(python.waitForFinished(30000));
        // A nonzero exit, e.g. when openpyxl is not installed, skips the test and shows Python's
        // error output. Otherwise the hidden first sheet must be the one read, even though the
        // other sheet is marked active, with None read as "".
        if (python.exitCode() != 0) {
            QSKIP(qPrintable(u"openpyxl unavailable: " +
                             QString::fromLocal8Bit(python.readAllStandardError())));
        }
        QCOMPARE(as_list(read_xlsx_rows(path)),
                 (RowList{{"first", "last", "email"}, {"Ann", "", "ann@example.org"}}));
    }

    void handBuilt_data() {
        QTest::addColumn<Parts>("parts");
        QTest::addColumn<RowList>("expected");

        const QByteArray one_cell =
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>here</t>"
            "</is></c></row>";
        // Builds a workbook whose only sheet points through rId7 to target. The cell "here" is
        // stored at part, while sheet1.xml holds "fallback" and shows up only when resolution
        // falls back. Order: workbook, relationships, target part, sheet1.
        auto with_target = [&](const QByteArray& target, const QString& part) {
            return Parts{
                {"xl/workbook.xml",
                 workbook_xml("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId7\"/>")},
                {"xl/_rels/workbook.xml.rels", rels_xml(rel("rId7", target))},
                {part, sheet_xml(one_cell)},
                {"xl/worksheets/sheet1.xml", sheet_xml("<row><c t=\"inlineStr\"><is><t>fallback"
                                                       "</t></is></c></row>")},
            };
        };
        // Any number of leading slashes on a target are dropped. A target already starting with
        // "xl/" is used as is, and any other target is taken relative to "xl/".
        QTest::newRow("absolute target")
            << with_target("/xl/worksheets/abs.xml", "xl/worksheets/abs.xml") << RowList{{"here"}};
        QTest::newRow("several leading slashes")
            << with_target("//xl/worksheets/abs.xml", "xl/worksheets/abs.xml") << RowList{{"here"}};
        QTest::newRow("xl/ target kept")
            << with_target("xl/data/s.xml", "xl/data/s.xml") << RowList{{"here"}};
        QTest::newRow("relative target gets xl/")
            << with_target("worksheets/other.xml", "xl/worksheets/other.xml") << RowList{{"here"}};
        {
            Parts parts = with_target("worksheets/x.xml", "xl/worksheets/x.xml");
            // The only relationship now has Id rIdOther. The sheet's r:id resolves to nothing, and
            // sheet1.xml is read instead.
            parts[1].second = rels_xml(rel("rIdOther", "worksheets/x.xml"));
            QTest::newRow("missing relationship falls back to sheet1")
                << parts << RowList{{"fallback"}};
        }
        {
            Parts parts = with_target("worksheets/first.xml", "xl/worksheets/first.xml");
            // Two relationships share rId7; the later one, pointing at first.xml, is used.
            parts[1].second = rels_xml(rel("rId7", "worksheets/sheet1.xml") +
                                       rel("rId7", "worksheets/first.xml"));
            QTest::newRow("later Id wins") << parts << RowList{{"here"}};
        }
        {
            Parts parts =
                simple_workbook("<row><c t=\"inlineStr\"><is><t>second</t></is></c></row>");
            // Workbook order decides, not sheetId or visibility, so the hidden sheet listed first
            // is read.
            parts[0].second = workbook_xml(
                "<sheet name=\"Hidden\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\"/>"
                "<sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/>");
            parts[1].second = rels_xml(rel("rId1", "worksheets/sheet1.xml") +
                                       rel("rId2", "worksheets/sheet2.xml"));
            parts.append(
                {"xl/worksheets/sheet2.xml",
                 sheet_xml("<row><c t=\"inlineStr\"><is><t>hidden one</t></is></c></row>")});
            QTest::newRow("hidden first sheet is read") << parts << RowList{{"hidden one"}};
        }
        // Without a shared strings part, a shared-string cell becomes "" rather than raising an
        // error; B1's number is read as usual.
        QTest::newRow("no sharedStrings part")
            << simple_workbook(
                   "<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>7</v></c></row>")
            << RowList{{"", "7"}};
        // Rich runs are concatenated. An inline-string cell without <is> is "", and so is one
        // holding only a <v>.
        QTest::newRow("inlineStr rich runs, and without is")
            << simple_workbook(
                   "<row><c t=\"inlineStr\"><is><r><t>An</t></r><r><rPr/><t>ne</t>"
                   "</r></is></c><c t=\"inlineStr\"/><c t=\"inlineStr\"><v>v</v></c>"
                   "</row>")
            << RowList{{"Anne", "", ""}};
        // Each shared entry concatenates every <t>, phonetic runs included, so entry 1 is "Yama"
        // followed by its reading. An empty <t/> gives "". Entities and character references are
        // decoded, and preserved spaces stay.
        QTest::newRow("shared rich and phonetic runs")
            << simple_workbook(
                   "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
                   "<c t=\"s\"><v>3</v></c></row>",
                   "<si><t>plain</t></si><si><r><t>Ya</t></r><r><t>ma</t></r><rPh sb=\"0\" "
                   "eb=\"2\">"
                   "<t>\xe3\x83\xa4\xe3\x83\x9e</t></rPh></si><si><t/></si>"
                   "<si><t xml:space=\"preserve\"> a&amp;b&#x41; </t></si>")
            << RowList{{"plain", QStringLiteral("Yamaヤマ"), "", " a&bA "}};
        // Indexes 5 and -1, empty or missing <v>, and a number too large for any integer all give
        // "". The index text is trimmed and may carry a sign, so " +1 " is 1 and "-0" is 0.
        QTest::newRow("shared index past end, negative, padded, signed")
            << simple_workbook(
                   "<row><c t=\"s\"><v>5</v></c><c t=\"s\"><v>-1</v></c>"
                   "<c t=\"s\"><v> +1 </v></c><c t=\"s\"><v>-0</v></c>"
                   "<c t=\"s\"><v></v></c><c t=\"s\"/>"
                   "<c t=\"s\"><v>99999999999999999999999</v></c></row>",
                   "<si><t>zero</t></si><si><t>one</t></si>")
            << RowList{{"", "", "one", "zero", "", "", ""}};
        // A repeated reference overwrites, so the second C1 value "4" wins; B1 was never written
        // and is "".
        QTest::newRow("gaps and repeats in references")
            << simple_workbook(
                   "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><v>3</v></c>"
                   "<c r=\"C1\"><v>4</v></c></row>")
            << RowList{{"1", "", "4"}};
        // A cell without r takes the column after the previous cell, or A at the start of a row.
        // Row 1 puts "y" in D after C1, and row 3 puts "again b" in B after A3, replacing "b".
        QTest::newRow("cells without r")
            << simple_workbook(
                   "<row><c r=\"C1\"><v>x</v></c><c><v>y</v></c></row>"
                   "<row><c><v>a</v></c><c><v>b</v></c></row>"
                   "<row><c r=\"B3\"><v>b</v></c><c r=\"A3\"><v>a</v></c><c><v>"
                   "again b</v></c></row>")
            << RowList{{"", "", "x", "y"}, {"a", "b"}, {"a", "again b"}};
        // Each row element yields one row in document order, empty ones included. r="5" and r="9"
        // add no filler rows.
        QTest::newRow("empty rows kept, row numbers ignored")
            << simple_workbook(
                   "<row r=\"1\"><c><v>1</v></c></row><row r=\"2\"/>"
                   "<row r=\"5\"><c><v>5</v></c></row><row r=\"9\"></row>")
            << RowList{{"1"}, {}, {"5"}, {}};
        // Values are kept as text: the boolean "1", the error text, a formula's stored " 42 "
        // untrimmed, and "_x000D_" undecoded. Of two <v> elements in one cell, the first wins.
        QTest::newRow("values stored as text, escapes not decoded")
            << simple_workbook(
                   "<row><c t=\"b\"><v>1</v></c><c t=\"e\"><v>#DIV/0!</v></c>"
                   "<c><f>A1</f><v> 42 </v></c><c t=\"str\"><v>a_x000D_b</v></c>"
                   "<c><v>1</v><v>2</v></c></row>")
            << RowList{{"1", "#DIV/0!", " 42 ", "a_x000D_b", "1"}};
        // A workbook with no sheets yields no rows without needing a relationships part.
        QTest::newRow("no sheets gives no rows")
            << Parts{{"xl/workbook.xml", workbook_xml("")}} << RowList{};
        {
            Parts parts = simple_workbook("<row><c><v>1</v></c></row>");
            // Same layout, but with workbook elements in a different namespace URI. They are not
            // recognised as sheets, so no rows come back and no error is raised.
            parts[0].second =
                "<workbook xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" "
                "xmlns:r=\"http://purl.oclc.org/ooxml/officeDocument/relationships\"><sheets>"
                "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
            QTest::newRow("strict namespace is not found") << parts << RowList{};
        }
        {
            Parts parts = simple_workbook("<row><c><v>1</v></c></row>");
            // Only main-namespace <row> elements directly under <sheetData> count. The row in
            // urn:other and the row inside <foo> are ignored, while a second <sheetData> still
            // contributes "4".
            parts[2].second = "<worksheet xmlns=\"" + ns_m() +
                              "\"><sheetData><row><c><v>1</v></c></row>"
                              "<x:row xmlns:x=\"urn:other\"><c><v>2</v></c></x:row>"
                              "<foo><row><c><v>3</v></c></row></foo>"
                              "</sheetData><sheetData><row><c><v>4</v></c></row></sheetData>"
                              "</worksheet>";
            QTest::newRow("only rows that are children of sheetData")
                << parts << RowList{{"1"}, {"4"}};
        }
        {
            Parts parts = simple_workbook("");
            QString utf16 = QString::fromUtf8(
                sheet_xml("<row><c t=\"inlineStr\"><is><t>\xc3\xa9t\xc3\xa9</t></is></c></row>"));
            // The declaration is switched to UTF-16 to match the bytes that follow: a byte-order
            // mark, then the string's 16-bit code units.
            utf16.replace(QStringLiteral("UTF-8"), QStringLiteral("UTF-16"));
            QByteArray bytes("\xff\xfe", 2);
            bytes += QByteArray(reinterpret_cast<const char*>(utf16.utf16()), utf16.size() * 2);
            parts[2].second = bytes;
            QTest::newRow("UTF-16 part") << parts << RowList{{QStringLiteral("été")}};
        }
        {
            QByteArray wide = "<row><c r=\"XFD1\"><v>last</v></c></row>";
            Parts parts = simple_workbook(wide);
            // XFD is the last allowed column, so the expected row has XLSX_MAX_COLUMNS entries,
            // all empty except the last.
            QStringList row(XLSX_MAX_COLUMNS, QString());
            row.last() = "last";
            QTest::newRow("column XFD is allowed") << parts << RowList{row};
        }
    }
    void handBuilt() {
        QFETCH(Parts, parts);
        QFETCH(RowList, expected);
        const QString path = fresh_path();
        QVERIFY(write_package(path, parts));
        QCOMPARE(as_list(read_xlsx_rows(path)), expected);
    }

    // Each failure reaches the caller as an ImportError with a readable text.
    void failures_data() {
        QTest::addColumn<Parts>("parts");
        QTest::addColumn<QString>("needle");
        // Each needle is a fragment the error text must contain; for a missing part, that is the
        // part's own name.
        QTest::newRow("no workbook.xml")
            << Parts{{"xl/worksheets/sheet1.xml", sheet_xml("")}} << "xl/workbook.xml";
        {
            Parts parts = simple_workbook("");
            parts.removeAt(1);
            QTest::newRow("no relationships") << parts << "xl/_rels/workbook.xml.rels";
        }
        {
            Parts parts = simple_workbook("");
            parts.removeAt(2);
            QTest::newRow("no sheet part") << parts << "xl/worksheets/sheet1.xml";
        }
        {
            Parts parts = simple_workbook("");
            // A relationship without Target cannot be resolved, and the error text names its Id.
            parts[1].second = rels_xml("<Relationship Id=\"rId1\"/>");
            QTest::newRow("relationship without Target") << parts << "rId1";
        }
        // Expat's well-formedness message reaches the caller in the error text.
        QTest::newRow("sheet not well-formed")
            << simple_workbook("<row><c><v>1</c></row>") << "not well-formed";
        // A non-numeric shared index fails, unlike an out-of-range one, and the text quotes the
        // offending value "x1".
        QTest::newRow("shared index not a number")
            << simple_workbook("<row><c r=\"B2\" t=\"s\"><v>x1</v></c></row>", "<si><t>a</t></si>")
            << "x1";
        // XFE is one past the last column, and the reference itself appears in the text.
        QTest::newRow("column beyond XFD")
            << simple_workbook("<row><c r=\"XFE1\"><v>1</v></c></row>") << "XFE1";
        // The cell without r would land one column past XFD, which fails just like an explicit
        // reference there.
        QTest::newRow("fallback column beyond XFD")
            << simple_workbook("<row><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>") << "XFD";
        {
            Parts parts = simple_workbook("");
            // Any DTD entity declaration is refused. Here three levels would expand &c; into
            // 10·10·10 = 1000 letters.
            parts[2].second =
                "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">"
                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><worksheet xmlns=\"" +
                ns_m() + "\"><sheetData><row><c><v>&c;</v></c></row></sheetData></worksheet>";
            QTest::newRow("entity declarations refused") << parts << "entities";
        }
        // 10,001 nested elements exceed the reader's nesting limit, and the error says so.
        QTest::newRow("nesting too deep") << simple_workbook(QByteArray("<x>").repeated(10'001) +
                                                             QByteArray("</x>").repeated(10'001))
                                          << "nests XML elements";
        {
            // declared Latin-1: read by expat, which must stop at the same depth
            Parts parts = simple_workbook(QByteArray("<x>").repeated(10'001) +
                                          QByteArray("</x>").repeated(10'001));
            // Only the encoding declaration changes, so the same depth error and message are
            // expected from expat.
            parts[2].second.replace("encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"");
            QTest::newRow("nesting too deep, full reader") << parts << "nests XML elements";
        }
        {
            Parts parts = simple_workbook("");
            parts[2].second = "<worksheet xmlns=\"" + ns_m() +
                              "\"><sheetData><row><c><v>&undefined;</v></c></row>"
                              "</sheetData></worksheet>";
            // &undefined; with no DTD declaring it is a well-formedness error, not an entity
            // refusal.
            QTest::newRow("undeclared entity") << parts << "not well-formed";
        }
        {
            // highly repetitive padding: far more than the allowed ratio to its packed size
            QByteArray padding(20 * 1024 * 1024, ' ');
            // 20 MiB (20,971,520 bytes) of spaces packs into very little, so the unpacked size far
            // exceeds the allowed multiple of the stored size.
            Parts parts = simple_workbook("<row><c><v>1</v></c></row>" + padding);
            QTest::newRow("unpacking ratio") << parts << "times its packed size";
        }
    }
    void failures() {
        QFETCH(Parts, parts);
        QFETCH(QString, needle);
        const QString path = fresh_path();
        QVERIFY(write_package(path, parts));
        try {
            // Reaching QFAIL means no exception was thrown; a wrong message is printed through
            // QVERIFY2.
            read_xlsx_rows(path);
            QFAIL("no error");
        } catch (const ImportError& e) {
            QVERIFY2(e.text().contains(needle), qPrintable(e.text()));
        }
    }

    // The quick reader either declines a document or reads it exactly as expat does; it never
    // accepts one that expat refuses.
    void quickReaderAgreesWithExpat_data() {
        // Rows marked false must be declined by the quick reader and refused by expat. Rows marked
        // true may be declined ("left to expat"), but if accepted they must produce expat's exact
        // events.
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<bool>("well_formed");
        const QByteArray m = "xmlns=\"" + ns_m() + "\"";
        QTest::newRow("plain sheet")
            << sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>") << true;
        // References, tabs and CR LF inside an attribute value and in text must be decoded and
        // normalised exactly as expat does.
        QTest::newRow("references and line ends")
            << QByteArray("<a " + m +
                          " x=\"1&amp;2&#x41;&#10;\t\r\n3\">a&lt;b\r\nc\rd&#13;&#x1F600;</a>")
            << true;
        QTest::newRow("prefixes and xml:space")
            << QByteArray(
                   "<p:a xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><q:b q:x=\"1\" y=\"2\" "
                   "xml:space=\"preserve\"> </q:b>"
                   "<b xmlns=\"urn:d\"><c xmlns=\"\"/></b></p:a>")
            << true;
        QTest::newRow("comments, BOM, declaration")
            << QByteArray(
                   "\xef\xbb\xbf<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<!-- hi "
                   "-->"
                   "<a><!-- in --><b>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</b></a>\n<!-- after "
                   "-->\n")
            << true;
        QTest::newRow("single quotes with the other quote inside")
            << QByteArray("<a x='say \"hi\"' y=\"it's\"/>") << true;
        // A non-UTF-8 encoding declaration with a matching Latin-1 byte in the text.
        QTest::newRow("latin-1 declared")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>") << true;
        QTest::newRow("CDATA") << QByteArray("<a><![CDATA[<x>&]]></a>") << true;
        QTest::newRow("processing instruction") << QByteArray("<a><?pi x?></a>") << true;
        {
            QByteArray many = "<a";
            for (int i = 0; i < 100; ++i)
                many += " x" + QByteArray::number(i) + "=\"" + QByteArray::number(i) + "\"";
            // A start tag with 100 attributes, well formed, built in a loop.
            QTest::newRow("a hundred attributes, left to expat") << many + "/>" << true;
        }
        QTest::newRow("mismatched tags") << QByteArray("<a><b></a></b>") << false;
        QTest::newRow("unclosed") << QByteArray("<a><b></b>") << false;
        QTest::newRow("two roots") << QByteArray("<a/><b/>") << false;
        QTest::newRow("text after root") << QByteArray("<a/>x") << false;
        QTest::newRow("undeclared prefix") << QByteArray("<p:a/>") << false;
        QTest::newRow("duplicate attribute") << QByteArray("<a x=\"1\" x=\"2\"/>") << false;
        // Both prefixes are bound to the same URI, so p:x and q:x name the same attribute once
        // resolved.
        QTest::newRow("duplicate after resolving")
            << QByteArray("<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:x=\"1\" q:x=\"2\"/>") << false;
        QTest::newRow("unknown entity") << QByteArray("<a>&bogus;</a>") << false;
        QTest::newRow("bad character reference") << QByteArray("<a>&#0;</a>") << false;
        QTest::newRow("control character") << QByteArray("<a>\x01</a>") << false;
        QTest::newRow("invalid UTF-8") << QByteArray("<a>\xc3\x28</a>") << false;
        QTest::newRow("encoded surrogate") << QByteArray("<a>\xed\xa0\x80</a>") << false;
        QTest::newRow("]]> in text") << QByteArray("<a>]]></a>") << false;
        QTest::newRow("no space between attributes") << QByteArray("<a x=\"1\"y=\"2\"/>") << false;
        QTest::newRow("unquoted attribute") << QByteArray("<a x=1/>") << false;
        QTest::newRow("< in attribute") << QByteArray("<a x=\"<\"/>") << false;
        // A version 1.1 declaration is accepted by expat, so the quick reader must either decline
        // it or read it the same way.
        QTest::newRow("version 1.1, left to expat")
            << QByteArray("<?xml version=\"1.1\"?><a/>") << true;
        QTest::newRow("empty") << QByteArray() << false;
        // In a namespace declaration, a prefix may not be bound to the empty string.
        QTest::newRow("empty prefix binding") << QByteArray("<a xmlns:p=\"\"/>") << false;
        QTest::newRow("comment with --") << QByteArray("<a><!-- a -- b --></a>") << false;
    }
    void quickReaderAgreesWithExpat() {
        QFETCH(QByteArray, xml);
        QFETCH(bool, well_formed);
        QString why;
        const bool accepted = same_as_full_reader(xml, &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // For malformed input, the quick reader must have declined, and expat alone must throw.
        if (!well_formed) {
            QVERIFY(!accepted);
            Recorder full;
            QVERIFY_THROWS_EXCEPTION(ImportError, parse_xml_full(xml, "part", full));
        }
    }

    // Random damage to a realistic sheet: whatever the quick reader accepts, expat reads the
    // same way.
    void quickReaderAgreesWithExpatOnDamagedSheets() {
        // A realistic sheet with shared, inline and numeric cells, preserved spaces, a reference
        // and non-ASCII text gives the random edits plenty to break.
        const QByteArray base = sheet_xml(
            "<row r=\"1\" spans=\"1:3\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" "
            "t=\"inlineStr\">"
            "<is><t xml:space=\"preserve\"> a&amp;b </t></is></c><c r=\"C1\"><v>4.5</v></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>\xc3\xa9t\xc3\xa9 &#x41;</v></c></row>");
        // The explicit length 23 also takes the literal's terminating NUL, so a zero byte is among
        // the bytes inserted or written.
        const QByteArray alphabet("<>/=\"'&;#:x \n\r\t]!?-\xc3\xa9\x01", 23);
        // A fixed seed makes every run apply the same damage, so a failure can be reproduced.
        QRandomGenerator rng(20261217);
        int accepted = 0;
        for (int round = 0; round < 3000; ++round) {
            QByteArray xml = base;
            // One to three edits per round. Each removes one to four bytes, inserts one alphabet
            // byte, or overwrites one byte.
            const int edits = 1 + int(rng.bounded(3));
            for (int e = 0; e < edits; ++e) {
                const int at = int(rng.bounded(xml.size()));
                switch (rng.bounded(3)) {
                    case 0:
                        xml.remove(at, 1 + int(rng.bounded(4)));
                        break;
                    case 1:
                        xml.insert(at, alphabet[int(rng.bounded(alphabet.size()))]);
                        break;
                    default:
                        xml[at] = alphabet[int(rng.bounded(alphabet.size()))];
                        break;
                }
            }
            QString why;
            if (same_as_full_reader(xml, &why))
                ++accepted;
            // On a mismatch, the damaged document is printed along with why.
            QVERIFY2(why.isEmpty(), qPrintable(why + "\n" + QString::fromUtf8(xml)));
        }
        QVERIFY(accepted > 0);  // some damage leaves a well-formed sheet
    }

    // Rows and shared strings of the usual shape are read straight from the text; every
    // sheet, however odd, must come out as expat reads it.
    void fastRowsAgreeWithExpat_data() {
        QTest::addColumn<QByteArray>("xml");
        // readable is whether the quick way read the sheet. Since errors must match, expat reads
        // or refuses the same ones.
        QTest::addColumn<bool>("readable");
        const QByteArray m = ns_m();
        // The x14ac namespace supplies attributes such as dyDescent on rows, so the usual shape
        // includes a foreign-namespace attribute.
        const QByteArray x14ac = "http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac";
        auto sheet = [&](const QByteArray& data) -> QByteArray {
            return "<worksheet xmlns=\"" + m + "\" xmlns:x14ac=\"" + x14ac + "\">" + "<sheetData>" +
                   data + "</sheetData></worksheet>";
        };
        QTest::newRow("usual rows")
            << sheet(
                   "<row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\"><c r=\"A1\" "
                   "t=\"s\"><v>1</v></c><c r=\"B1\"><v>42</v></c><c r=\"C1\" t=\"b\">"
                   "<v>1</v></c></row>\n<row r=\"2\"><c r=\"A2\" s=\"1\"><v>40000</v>"
                   "</c></row>")
            << true;
        // "$B1", "B" and "7" are not usable references, so those cells take the fallback column.
        QTest::newRow("gaps, repeats, cells without r, empty cells and rows")
            << sheet(
                   "<row/><row></row><row><c r=\"C1\"><v>c</v></c><c><v>d</v></c>"
                   "<c r=\"A1\"><v>a</v></c><c r=\"A1\"><v>again</v></c><c r=\"$B1\"/>"
                   "<c r=\"B\"></c><c r=\"7\"><v/></c></row>")
            << true;
        QTest::newRow("formulas, two values, inline string with and without is")
            << sheet(
                   "<row><c><f t=\"shared\" ref=\"A1:A2\" si=\"0\">SUM(B1)</f><v>3</v>"
                   "<v>4</v></c><c t=\"inlineStr\"/><c t=\"inlineStr\"><is><t>x</t></is>"
                   "</c><c t=\"str\"><f/><v>text</v></c></row>")
            << true;
        QTest::newRow("shared indexes: spaces, sign, past the end, empty")
            << sheet(
                   "<row><c t=\"s\"><v> 1 </v></c><c t=\"s\"><v>+0</v></c><c t=\"s\"><v>-1"
                   "</v></c><c t=\"s\"><v>99</v></c><c t=\"s\"><v></v></c><c t=\"s\"/></row>")
            << true;
        // The bad index sits in a later row, after a good one has been read. The error text must
        // still equal expat's.
        QTest::newRow("shared index not a number")
            << sheet(
                   "<row><c r=\"A1\" t=\"s\"><v>1</v></c></row><row><c r=\"B2\" t=\"s\">"
                   "<v>x1</v></c></row>")
            << false;
        QTest::newRow("beyond XFD") << sheet("<row><c r=\"XFE1\"><v>1</v></c></row>") << false;
        QTest::newRow("beyond XFD without r")
            << sheet("<row><c r=\"XFD1\"><v>1</v></c><c><v>2</v></c></row>") << false;
        // Spaces, tabs and CR inside tags, around '=' and between elements, plus single-quoted
        // attributes, must not change the result.
        QTest::newRow("white space, tabs and CR between elements")
            << sheet("\r\n\t<row >\r\n <c r = 'A1' t='s' >\t<v>0</v >\n</c ></row\t>\r\n") << true;
        QTest::newRow("references, CR and non-ASCII in values")
            << sheet(
                   "<row><c><v>a&amp;b</v></c><c><v>x\r\ny</v></c><c><v>\xc3\xa9</v></c>"
                   "<c><v>&#x41;</v></c></row><row><c><v>plain</v></c></row>")
            << true;
        // r="&#x43;1" decodes to C1 and r="A1\t" carries a tab; both must resolve as expat sees
        // them.
        QTest::newRow("attribute values with tabs or references")
            << sheet("<row><c r=\"A1\t\"><v>1</v></c><c r=\"&#x43;1\"><v>2</v></c></row>") << true;
        QTest::newRow("comment and text inside a row")
            << sheet("<row><!-- note --><c><v>1</v></c>stray<c><v>2</v></c></row>") << true;
        // Here unprefixed elements are in urn:other. Only x:row counts as a sheet row, and the
        // plain <row> does not.
        QTest::newRow("rows in another namespace")
            << QByteArray("<x:worksheet xmlns:x=\"" + m +
                          "\" xmlns=\"urn:other\"><x:sheetData>"
                          "<row><c><v>1</v></c></row><x:row><x:c><x:v>2</x:v></x:c></x:row>"
                          "</x:sheetData></x:worksheet>")
            << true;
        // The first row switches the default namespace, so it is not a sheet row; the second row
        // is.
        QTest::newRow("default namespace changed on a row")
            << sheet("<row xmlns=\"urn:other\"><c><v>1</v></c></row><row><c><v>2</v></c></row>")
            << true;
        // The prefix s is bound to the main namespace, so s:row and s:v count the same as
        // unprefixed ones.
        QTest::newRow("prefixed cell elements")
            << QByteArray("<worksheet xmlns=\"" + m + "\" xmlns:s=\"" + m +
                          "\"><sheetData>"
                          "<s:row><s:c><s:v>1</s:v></s:c></s:row><row><c><s:v>2</s:v></c></row>"
                          "</sheetData></worksheet>")
            << true;
        QTest::newRow("undeclared prefix on a row")
            << sheet("<row p:x=\"1\"><c><v>1</v></c></row>") << false;
        QTest::newRow("duplicate attribute")
            << sheet("<row><c r=\"A1\" r=\"B1\"><v>1</v></c></row>") << false;
        QTest::newRow("duplicate after resolving")
            << QByteArray("<worksheet xmlns=\"" + m +
                          "\" xmlns:a=\"urn:x\" xmlns:b=\"urn:x\">"
                          "<sheetData><row a:k=\"1\" b:k=\"2\"/></sheetData></worksheet>")
            << false;
        // a:k and b:k share a local name but resolve to different namespaces, so the row is valid.
        QTest::newRow("same local name, different namespaces")
            << QByteArray("<worksheet xmlns=\"" + m +
                          "\" xmlns:a=\"urn:x\" xmlns:b=\"urn:y\">"
                          "<sheetData><row a:k=\"1\" b:k=\"2\"><c><v>1</v></c></row>"
                          "</sheetData></worksheet>")
            << true;
        QTest::newRow("namespace declaration on a cell")
            << sheet("<row><c xmlns:q=\"urn:q\" q:z=\"1\"><v>1</v></c></row>") << true;
        QTest::newRow("unclosed row") << sheet("<row><c><v>1</v></c>") << false;
        QTest::newRow("mismatched end tag") << sheet("<row><c><v>1</c></v></row>") << false;
        QTest::newRow("]]> in a value") << sheet("<row><c><v>]]></v></c></row>") << false;
        // The document ends in the middle of a value; no partial rows may come back.
        QTest::newRow("a row cut short")
            << sheet("<row><c><v>1</v></c></row><row><c><v>2") << false;
    }
    void fastRowsAgreeWithExpat() {
        QFETCH(QByteArray, xml);
        QFETCH(bool, readable);
        // Two shared entries, so index 1 is "one" and 99 is past the end.
        const std::vector<QString> shared{"zero", "one"};
        QString why;
        const bool read = same_both_ways(
            [&](bool full_only) { return _read_sheet_xml(xml, shared, full_only); }, &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(read, readable);
    }

    void fastRowsGiveTheExpectedCells() {
        const QByteArray x14ac = "http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac";
        const QByteArray xml =
            "<worksheet xmlns=\"" + ns_m() + "\" xmlns:x14ac=\"" + x14ac + "\"><sheetData>" +
            "<row r=\"1\" x14ac:dyDescent=\"0.25\"><c r=\"A1\" t=\"s\"><v>1</v></c>"
            "<c r=\"C1\"><v>42</v></c><c><f>1+1</f><v>2</v></c></row><row/>"
            "<row><c r=\"B3\" t=\"s\"><v>7</v></c><c t=\"inlineStr\"/><c r=\"B3\"><v>x</v>"
            "</c></row></sheetData></worksheet>";
        // Row 1: A1 takes shared entry 1, "one"; C1 gives "42" with B left empty; the formula cell
        // without r lands in D as "2". <row/> is empty. Row 3: B3's index 7 is past the end,
        // giving ""; the inline string without r lands in C as ""; then B3 again overwrites B with
        // "x".
        const Rows rows = _read_sheet_xml(xml, {"zero", "one"}, false);
        QCOMPARE(as_list(rows), (RowList{{"one", "", "42", "2"}, {}, {"", "x", ""}}));
    }

    void fastSharedStringsAgreeWithExpat_data() {
        // readable is whether the quick way read the table. Entries cover white space between
        // elements, empty <si/>, rich runs and phonetic runs.
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<bool>("readable");
        QTest::newRow("plain, preserved, empty")
            << shared_xml(
                   "<si><t>a</t></si><si><t xml:space=\"preserve\"> b </t></si><si/>"
                   "<si><t/></si><si></si>\n<si>\n<t>c</t>\n</si>")
            << true;
        QTest::newRow("rich and phonetic runs")
            << shared_xml(
                   "<si><t>a</t><t>b</t></si><si><r><rPr><b/></rPr><t>c</t></r><r><t>d</t>"
                   "</r><rPh sb=\"0\" eb=\"1\"><t>e</t></rPh></si><si><t>f</t></si>")
            << true;
        QTest::newRow("references and non-ASCII")
            << shared_xml(
                   "<si><t>a&amp;b</t></si><si><t>\xc3\xa9</t></si><si><t>x\r\ny</t>"
                   "</si><si><t>plain</t></si>")
            << true;
        // Text placed directly in <si> beside a <t> must be treated as expat's reading treats it.
        QTest::newRow("text beside the runs") << shared_xml("<si>stray<t>a</t></si>") << true;
        // Entries outside the main namespace must also come out the same both ways.
        QTest::newRow("entries in another namespace")
            << QByteArray("<sst xmlns=\"urn:other\"><si><t>a</t></si></sst>") << true;
        QTest::newRow("unclosed entry") << shared_xml("<si><t>a</t>") << false;
        QTest::newRow("duplicate attribute")
            << shared_xml("<si><t a=\"1\" a=\"2\">x</t></si>") << false;
    }
    void fastSharedStringsAgreeWithExpat() {
        QFETCH(QByteArray, xml);
        QFETCH(bool, readable);
        QString why;
        const bool read = same_both_ways(
            [&](bool full_only) { return _read_shared_strings_xml(xml, full_only); }, &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(read, readable);
    }

    // Random damage to usual sheets and shared strings: both ways agree on every result.
    void fastPartsAgreeWithExpatOnDamage() {
        const QByteArray x14ac = "http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac";
        const QByteArray sheet =
            "<worksheet xmlns=\"" + ns_m() + "\" xmlns:x14ac=\"" + x14ac + "\"><sheetData>" +
            "<row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\"><c r=\"A1\" t=\"s\"><v>1</v>"
            "</c><c r=\"B1\"><v>42</v></c><c r=\"C1\"><f>B1</f><v>42</v></c></row>\n"
            "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c t=\"inlineStr\"/><c><v>7</v></c>"
            "</row></sheetData></worksheet>";
        const QByteArray strings = shared_xml(
            "<si><t>a</t></si><si><t xml:space=\"preserve\"> b </t></si><si><t>c</t><t>d</t></si>");
        const QByteArray alphabet("<>/=\"'&;#:x \n\r\t]!?-\xc3\xa9\x01", 23);
        // Two shared entries stand in for a shared strings table while sheets are read.
        const std::vector<QString> shared{"zero", "one"};
        // A different fixed seed from the earlier damage test keeps runs reproducible while
        // producing other edits.
        QRandomGenerator rng(20261218);
        int read_sheets = 0;
        int read_tables = 0;
        for (int round = 0; round < 4000; ++round) {
            // Even rounds damage the sheet and odd rounds the shared strings, 2000 each. The bool
            // results add up as counts.
            const bool is_sheet = round % 2 == 0;
            QByteArray xml = is_sheet ? sheet : strings;
            const int edits = 1 + int(rng.bounded(3));
            for (int e = 0; e < edits; ++e) {
                const int at = int(rng.bounded(xml.size()));
                switch (rng.bounded(3)) {
                    case 0:
                        xml.remove(at, 1 + int(rng.bounded(4)));
                        break;
                    case 1:
                        xml.insert(at, alphabet[int(rng.bounded(alphabet.size()))]);
                        break;
                    default:
                        xml[at] = alphabet[int(rng.bounded(alphabet.size()))];
                        break;
                }
            }
            QString why;
            if (is_sheet) {
                read_sheets += same_both_ways(
                    [&](bool full_only) { return _read_sheet_xml(xml, shared, full_only); }, &why);
            } else {
                read_tables += same_both_ways(
                    [&](bool full_only) { return _read_shared_strings_xml(xml, full_only); }, &why);
            }
            // On a mismatch, the damaged part is printed with the reason.
            QVERIFY2(why.isEmpty(), qPrintable(why + "\n" + QString::fromUtf8(xml)));
        }
        // some damage leaves a readable part
        QVERIFY(read_sheets > 0);
        // A damaged shared strings part must also sometimes stay readable, so the comparison is
        // not vacuous.
        QVERIFY(read_tables > 0);
    }

    void damagedFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing file") << "missing";
        QTest::newRow("not a ZIP") << "text";
        QTest::newRow("truncated ZIP") << "truncated";
        QTest::newRow("corrupted deflate data") << "corrupted";
        QTest::newRow("empty file") << "empty";
    }
    void damagedFiles() {
        QFETCH(QString, kind);
        const QString path = fresh_path();
        QStringList rows_text;
        // 200 rows of varied text make the sheet the largest entry, with enough compressed data to
        // damage mid-stream. Multiplying by 7919 varies each address.
        for (int i = 0; i < 200; ++i) {
            rows_text << QStringLiteral(
                             "<row><c t=\"inlineStr\"><is><t>member %1 x%2@example.org"
                             "</t></is></c></row>")
                             .arg(i)
                             .arg(i * 7919);
        }
        QVERIFY(write_package(path, simple_workbook(rows_text.join(QString()).toUtf8())));
        QFile file(path);
        // The whole valid package is read into memory so the damaged variants can be derived from
        // it.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        file.close();
        if (kind == "missing") {
            QVERIFY(QFile::remove(path));
        } else if (kind == "text") {
            QVERIFY(write_bytes(path, "first,last,email\nA,B,a@b.c\n"));
        } else if (kind == "truncated") {
            // Keeping only the first half drops the ZIP central directory, which sits at the end
            // of the archive.
            QVERIFY(write_bytes(path, bytes.left(bytes.size() / 2)));
        } else if (kind == "corrupted") {
            // the sheet is the largest entry: flip bytes in the middle of its data
            const qsizetype at = bytes.indexOf("xl/worksheets/sheet1.xml") + 200;
            // Inverts 40 bytes, or fewer if the file ends first, so the compressed stream cannot
            // decode as it did.
            for (qsizetype i = at; i < at + 40 && i < bytes.size(); ++i)
                bytes[i] = char(~bytes[i]);
            QVERIFY(write_bytes(path, bytes));
        } else {
            QVERIFY(write_bytes(path, QByteArray()));
        }
        // Every kind of damage, including a missing or empty file, must surface as ImportError
        // rather than as rows or another exception.
        QVERIFY_THROWS_EXCEPTION(ImportError, read_xlsx_rows(path));
    }
};

QTEST_GUILESS_MAIN(TestXlsxReader)
#include "test_xlsx_reader.moc"
