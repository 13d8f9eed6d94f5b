// members.txt rows and merging, the mapping import's pure steps, and the CSV export.
#include "importing/csv_export.h"
#include "importing/member_import.h"
#include "package_builder.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

using RowList = QList<QStringList>;

namespace {

struct Expected {
    QString first, last, email;
};

// Builds the two members every merge starts from, so describe(members, 2) lists only what a merge
// appended. The first address is mixed case, for matching without regard to case. The second is
// built from raw JSON with spaces around its address.
std::vector<MemberPtr> starting_list() {
    std::vector<MemberPtr> members;
    auto existing = MemberRecord::make_new("Existing", "One", "One@Example.org");
    members.push_back(existing);
    auto odd = std::make_shared<MemberRecord>(Json::parse(R"({"email": " Spaced@x.org "})"));
    members.push_back(odd);  // stored addresses are compared as stored, untrimmed
    return members;
}

// Formats each member from index from onward as "first|last|email", one string per member, so an
// appended tail compares in one QCOMPARE. With three members and from = 2, only the third is
// listed.
QStringList describe(const std::vector<MemberPtr>& members, size_t from) {
    QStringList out;
    for (size_t i = from; i < members.size(); ++i) {
        out << members[i]->first_name() + u'|' + members[i]->last_name() + u'|' +
                   members[i]->email();
    }
    return out;
}

}  // namespace

class TestMemberImport : public QObject {
    Q_OBJECT

private slots:
    // parse_members_text splits fields on ';' and records on CR LF, CR or LF. A field that begins
    // with '"' is quoted up to its closing quote. Nothing is trimmed or dropped at this stage;
    // trimming and validation happen in the merge.
    void parseMembersText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<RowList>("expected");
        QTest::newRow("byte-order mark kept")
            << QStringLiteral("\uFEFFAnn;Lee;a@x\n")
            << RowList{{QStringLiteral("\uFEFFAnn"), "Lee", "a@x"}};
        QTest::newRow("three line ends")
            << "a;b;c\r\nd;e;f\rg;h;i\nj"
            << RowList{{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}, {"j"}};
        // LF ends an empty row, CR LF counts as one line end for a second empty row, and a lone
        // ';' gives two empty fields. The final line end adds no further row.
        QTest::newRow("empty lines are rows without fields") << "\n\r\n;\n"
                                                             << RowList{{}, {}, {"", ""}};
        QTest::newRow("quoted ; and line break") << "\"Ann;\r\nMarie\";Lee;a@x\n"
                                                 << RowList{{"Ann;\r\nMarie", "Lee", "a@x"}};
        QTest::newRow("doubled quote")
            << "\"say \"\"hi\"\"\";b;c" << RowList{{"say \"hi\"", "b", "c"}};
        // After a closing quote, the rest of the field is appended as plain text, so "An"n x
        // becomes Ann x.
        QTest::newRow("text after closing quote appended")
            << "\"An\"n x;b;c" << RowList{{"Ann x", "b", "c"}};
        // A quote opens quoting only as the field's very first character; after a space it is
        // ordinary text and stays in the value.
        QTest::newRow("space before quote makes it text")
            << " \"Ann\";b;c" << RowList{{" \"Ann\"", "b", "c"}};
        // With no closing quote the field takes the rest of the text, line ends and ';' included,
        // giving one single-field row.
        QTest::newRow("unclosed quote runs to the end") << "\"Ann;Lee;a@x\nBob;Ray;b@x\n"
                                                        << RowList{{"Ann;Lee;a@x\nBob;Ray;b@x\n"}};
        QTest::newRow("nothing skipped around ;") << " a ; b ;c " << RowList{{" a ", " b ", "c "}};
    }
    void parseMembersText() {
        QFETCH(QString, text);
        QFETCH(RowList, expected);
        const Rows rows = parse_members_text(text);
        QCOMPARE(RowList(rows.begin(), rows.end()), expected);
    }

    // Each case merges against starting_list() and checks the three counts plus the members
    // appended after the starting two. A row whose trimmed first field is empty is passed over
    // without being counted. Fewer than three fields, or an address without '@', is malformed. An
    // address already listed, or seen earlier in the file, is skipped.
    void mergeMembersRows_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("skipped");
        QTest::addColumn<int>("malformed");
        QTest::addColumn<QStringList>("appended");
        QTest::newRow("empty file") << "" << 0 << 0 << 0 << QStringList{};
        // The header row is treated like any other row; its third field "Email" has no '@', so it
        // counts as malformed.
        QTest::newRow("header line is malformed") << "FirstName;LastName;Email\n"
                                                  << 0 << 0 << 1 << QStringList{};
        QTest::newRow("blank first field passed over, even with an address")
            << ";Lee;a@x\n   ;Lee;b@x\n\t;;\n\n"
            << 0 << 0 << 0 << QStringList{};
        QTest::newRow("one or two fields malformed") << "Ann\nAnn;Lee\n"
                                                     << 0 << 0 << 2 << QStringList{};
        // Fields after the third are ignored rather than making the row malformed.
        QTest::newRow("five fields: first three used")
            << "Ann;Lee;ann@x;extra;more" << 1 << 0 << 0 << QStringList{"Ann|Lee|ann@x"};
        QTest::newRow("values trimmed") << "  Ann ;\tLee ;  ann@x  \r\n"
                                        << 1 << 0 << 0 << QStringList{"Ann|Lee|ann@x"};
        QTest::newRow("case differs from listed address")
            << "O;N;ONE@EXAMPLE.ORG" << 0 << 1 << 0 << QStringList{};
        QTest::newRow("listed address compared untrimmed")
            << "S;P;spaced@x.org" << 1 << 0 << 0 << QStringList{"S|P|spaced@x.org"};
        // The first occurrence is added and "Z@X" then matches it. Repeats inside the file are
        // caught as well as repeats of the starting list.
        QTest::newRow("same address twice in the file") << "A;B;z@x\nC;D;Z@X\n"
                                                        << 1 << 1 << 0 << QStringList{"A|B|z@x"};
        // Only the presence of '@' is checked. "ann.x.org" is malformed, while "@" and "not
        // valid@" are both accepted, the latter with an empty last name. Result: 2 added, 0
        // skipped, 1 malformed.
        QTest::newRow("no @ malformed, anything with @ accepted")
            << "Ann;Lee;ann.x.org\nBo;Ray;@\nCy;;not valid@\n"
            << 2 << 0 << 1 << QStringList{"Bo|Ray|@", "Cy||not valid@"};
        QTest::newRow("byte-order mark stays in the name")
            << QStringLiteral("\uFEFFAnn;Lee;ann@x") << 1 << 0 << 0
            << QStringList{QStringLiteral("\uFEFFAnn|Lee|ann@x")};
        // The quoted first field spans a line break, so three lines of text make two rows, and
        // both are added.
        QTest::newRow("quoted name with ; and line break is one member")
            << "\"Ann;\nMarie\";Lee;a@x\nBo;Ray;b@x" << 2 << 0 << 0
            << QStringList{"Ann;\nMarie|Lee|a@x", "Bo|Ray|b@x"};
        // ß lower-cases to itself, so "straße" and "strasse" (from "STRASSE") differ. The
        // comparison does not equate ß with "ss", and both rows are added.
        QTest::newRow("German sharp s is its own lower case")
            << QStringLiteral("A;B;STRASSE@x\nC;D;straße@x") << 2 << 0 << 0
            << QStringList{"A|B|STRASSE@x", QStringLiteral("C|D|straße@x")};
    }
    void mergeMembersRows() {
        QFETCH(QString, text);
        QFETCH(int, added);
        QFETCH(int, skipped);
        QFETCH(int, malformed);
        QFETCH(QStringList, appended);
        std::vector<MemberPtr> members = starting_list();
        const ImportCounts counts = merge_members_rows(members, parse_members_text(text));
        QCOMPARE(counts.added, added);
        QCOMPARE(counts.skipped, skipped);
        QCOMPARE(counts.malformed, malformed);
        QCOMPARE(describe(members, 2), appended);
    }

    // New members carry the defaults, in key order, appended at the end.
    void newMembersHaveDefaults() {
        std::vector<MemberPtr> members = starting_list();
        merge_members_rows(members, parse_members_text(u"Ann;Lee;Ann@X.org"));
        // The exact JSON dump fixes the default fields (status "active", selected true, last_sent
        // null) and their key order. The address is stored as typed, not lower-cased.
        QCOMPARE(members.size(), size_t(3));
        QCOMPARE(QString::fromStdString(members[2]->json().dump()),
                 QStringLiteral(R"({"first_name":"Ann","last_name":"Lee","email":"Ann@X.org",)"
                                R"("status":"active","selected":true,"last_sent":null})"));
    }

    void readMembersFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath("members.txt");
        // The file begins with the UTF-8 byte-order mark. Reading keeps it as U+FEFF in the first
        // field, and the CR LF ending still leaves exactly one row.
        QVERIFY(write_bytes(path,
                            "\xef\xbb\xbf"
                            "Ann;Lee;a@x\r\n"));
        const Rows rows = read_members_file(path);
        QCOMPARE(rows.size(), size_t(1));
        QCOMPARE(rows[0][0], QStringLiteral("\uFEFFAnn"));

        // The byte after "Zo" is not valid UTF-8 at that point. The whole read fails with an
        // ImportError whose text names the encoding.
        QVERIFY(write_bytes(path, "Ann;Lee;a@x\nZo\xeb;X;z@x\n"));
        try {
            read_members_file(path);
            QFAIL("no error");
        } catch (const ImportError& e) {
            QVERIFY2(e.text().contains("UTF-8"), qPrintable(e.text()));
        }
        // A file that does not exist also surfaces as ImportError.
        QVERIFY_THROWS_EXCEPTION(ImportError, read_members_file(dir.filePath("none.txt")));
    }

    void guessColumnIndex_data() {
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QStringList>("keywords");
        QTest::addColumn<int>("expected");  // -1: no guess
        // The exported header "email" is found at index 2. Headers are trimmed before matching, so
        // " E-Mail Address " is found too, while a bare "Mail" matches no email keyword.
        QTest::newRow("export header, email")
            << QStringList{"first_name", "last_name", "email"} << EMAIL_KEYWORDS << 2;
        QTest::newRow("E-Mail Address")
            << QStringList{"Name", " E-Mail Address "} << EMAIL_KEYWORDS << 1;
        QTest::newRow("Mail is not guessed") << QStringList{"Name", "Mail"} << EMAIL_KEYWORDS << -1;
        // Both headers match a last-name keyword and the leftmost wins, so "Last Sent" at index 0
        // is chosen over "Last Name".
        QTest::newRow("Last Sent left of Last Name")
            << QStringList{"Last Sent", "Last Name"} << LAST_NAME_KEYWORDS << 0;
        QTest::newRow("upper case") << QStringList{"x", "FIRST"} << FIRST_NAME_KEYWORDS << 1;
        QTest::newRow("empty headers") << QStringList{} << FIRST_NAME_KEYWORDS << -1;
    }
    void guessColumnIndex() {
        QFETCH(QStringList, headers);
        QFETCH(QStringList, keywords);
        QFETCH(int, expected);
        // value_or(-1) turns "no guess" into -1, so each case can state its expectation as a plain
        // int.
        QCOMPARE(guess_column_index(headers, keywords).value_or(-1), expected);
    }

    // guess_columns picks the first, last and email columns. With a header, it guesses from the
    // first row's text. Without one, or when nothing matches, it uses columns 0, 1 and 2, and a
    // default past the last column becomes 0. So two columns give {0, 1, 0} and one column gives
    // {0, 0, 0}.
    void guessColumns_data() {
        QTest::addColumn<RowList>("rows");
        QTest::addColumn<bool>("header");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::addColumn<int>("email");
        QTest::newRow("export header")
            << RowList{{"first_name", "last_name", "email"}} << true << 0 << 1 << 2;
        // "First/Last" satisfies both name keyword lists and "Surname" neither, so both names map
        // to column 2, and "E-mail" gives email 0.
        QTest::newRow("shuffled") << RowList{{"E-mail", "Surname", "First/Last"}} << true << 2 << 2
                                  << 0;
        QTest::newRow("one column") << RowList{{"x"}, {"a@b"}} << true << 0 << 0 << 0;
        QTest::newRow("two columns, no match") << RowList{{"a", "b"}} << true << 0 << 1 << 0;
        // With the header off, the first row's text is ignored: even "email" in column 0 leaves
        // the defaults 0, 1, 2.
        QTest::newRow("header off: defaults")
            << RowList{{"email", "first", "last"}} << false << 0 << 1 << 2;
        QTest::newRow("two columns, header off")
            << RowList{{"first", "email"}} << false << 0 << 1 << 0;
    }
    void guessColumns() {
        QFETCH(RowList, rows);
        QFETCH(bool, header);
        QFETCH(int, first);
        QFETCH(int, last);
        QFETCH(int, email);
        const Rows r(rows.begin(), rows.end());
        QCOMPARE(guess_columns(r, header), (ColumnChoice{first, last, email}));
    }

    void labels() {
        // Labels cover the widest row, four columns here. With a header, each letter is paired
        // with the first row's trimmed text. "(blank)" stands for empty or all-space text, or for
        // a column the first row lacks.
        Rows rows{{"  Given  ", "", "   "}, {"a", "b", "c", "d"}};
        QCOMPARE(column_labels(rows, true),
                 (QStringList{"A - Given", "B - (blank)", "C - (blank)", "D - (blank)"}));
        QCOMPARE(column_labels(rows, false),
                 (QStringList{"Column A", "Column B", "Column C", "Column D"}));
        // Thirty columns cross the end of the alphabet. From column 26 on, the label uses the
        // zero-based number: "Column 26" rather than a two-letter name, and "27 - h27" with a
        // header.
        QStringList wide;
        for (int i = 0; i < 30; ++i)
            wide << QStringLiteral("h%1").arg(i);
        const QStringList labels = column_labels(Rows{wide}, false);
        QCOMPARE(labels.size(), 30);
        QCOMPARE(labels[25], QStringLiteral("Column Z"));
        QCOMPARE(labels.mid(26), (QStringList{"Column 26", "Column 27", "Column 28", "Column 29"}));
        QCOMPARE(column_labels(Rows{wide}, true)[27], QStringLiteral("27 - h27"));
    }

    void preview() {
        // With the header on, the first row is left out. Cells are joined with " | " untrimmed, an
        // empty row becomes an empty line, and only three rows are shown, so "d" never appears.
        // With it off, the three rows are the header, " a  | b" and the empty row, hence the
        // trailing line end.
        Rows rows{{"h1", "h2"}, {" a ", "b"}, {}, {"c"}, {"d"}};
        QCOMPARE(preview_text(rows, true), QStringLiteral(" a  | b\n\nc"));
        QCOMPARE(preview_text(rows, false), QStringLiteral("h1 | h2\n a  | b\n"));
        // A header with no data below it yields "(no data rows)" instead of an empty preview.
        QCOMPARE(preview_text(Rows{{"only header"}}, true), QStringLiteral("(no data rows)"));
        QCOMPARE(preview_text(Rows{{"only header"}}, false), QStringLiteral("only header"));
    }

    void mergeMappedRows() {
        // Unlike the members.txt merge, a row with blank names but an address is imported here. A
        // row blank in every mapped column is passed over. One with text only outside the mapping,
        // or too short to reach the address column, is malformed.
        std::vector<MemberPtr> members = starting_list();
        const Rows rows{
            {"Ann", "Lee", "ann@x"},
            {"", "  ", ""},              // blank: passed over
            {},                          // empty workbook row: passed over
            {"", "", "nameless@x"},      // imported with empty names
            {"Short", "Row"},            // address column past the end: malformed
            {"", "", "", "stray text"},  // text only in an unmapped column: malformed
            {"Dup", "Dup", "ANN@X"},     // same address again: skipped
            {"Old", "One", "one@example.ORG"},
            {"No", "At", "no-at"},
        };
        const ImportCounts counts = merge_mapped_rows(members, rows, ColumnChoice{0, 1, 2});
        QCOMPARE(counts, (ImportCounts{2, 2, 3}));
        QCOMPARE(describe(members, 2), (QStringList{"Ann|Lee|ann@x", "||nameless@x"}));
    }

    // csv_field quotes a value only when it contains a comma, a double quote, CR or LF, and
    // doubles any quote inside. A leading space and ';' are written as they are, since the export
    // separates with commas.
    void csvField_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << "Ann"
                               << "Ann";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("leading space unquoted") << " Ann"
                                                << " Ann";
        QTest::newRow("comma") << "Lee, Jr."
                               << "\"Lee, Jr.\"";
        QTest::newRow("quote doubled") << "say \"hi\""
                                       << "\"say \"\"hi\"\"\"";
        QTest::newRow("line feed") << "a\nb"
                                   << "\"a\nb\"";
        QTest::newRow("carriage return") << "a\rb"
                                         << "\"a\rb\"";
        QTest::newRow("semicolon unquoted") << "a;b"
                                            << "a;b";
    }
    void csvField() {
        QFETCH(QString, value);
        QFETCH(QString, written);
        QCOMPARE(csv_field(value), written);
    }

    void exportBytes() {
        // An empty list still writes the header line, and every line ends with CR LF.
        QCOMPARE(export_csv_bytes({}), QByteArray("first_name,last_name,email\r\n"));
        std::vector<MemberPtr> members{
            MemberRecord::make_new(QStringLiteral("Zoë"), "O\"Neil, Jr.", "z@x"),
            MemberRecord::make_new(" Bo", "", "b@x"),
        };
        // Output is UTF-8 with no byte-order mark, so "ë" appears as its two UTF-8 bytes. The
        // leading space of " Bo" and the empty last name are written bare.
        QCOMPARE(export_csv_bytes(members),
                 QByteArray("first_name,last_name,email\r\nZo\xc3\xab,\"O\"\"Neil, Jr.\",z@x\r\n"
                            " Bo,,b@x\r\n"));
    }

    // The export read back by the delimited reader gives the same values.
    void exportRoundTrip() {
        QTemporaryDir dir;
        const QString path = dir.filePath("out.csv");
        std::vector<MemberPtr> members{
            MemberRecord::make_new("Ann;Marie", "Lee, \"Jr\"", "a@x"),
            MemberRecord::make_new("Line\nBreak", "B", "b@x"),
        };
        // The file on disk must hold exactly the bytes export_csv_bytes gives for the same
        // members, including the fields with a quote, a comma and a line break.
        write_export_csv(path, members);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), export_csv_bytes(members));
    }

    void exportFailure() {
        QTemporaryDir dir;
        const QString blocker = dir.filePath("plainfile");
        // The plain file occupies the spot where a folder would have to exist, so
        // "plainfile/out.csv" cannot be created.
        QVERIFY(write_bytes(blocker, "x"));
        // a file where a folder should be: cannot be created, whoever runs the test
        QVERIFY_THROWS_EXCEPTION(ExportError,
                                 write_export_csv(blocker + "/out.csv", starting_list()));
        // Writing to the path of an existing directory must fail with ExportError as well.
        QVERIFY_THROWS_EXCEPTION(ExportError, write_export_csv(dir.path(), starting_list()));
    }
};

QTEST_GUILESS_MAIN(TestMemberImport)
#include "test_member_import.moc"
