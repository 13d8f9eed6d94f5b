// Delimited-text reading: dialect detection and the reading rules, from real files.
#include "importing/delimited.h"
#include "package_builder.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

using RowList = QList<QStringList>;

// Each data-driven case writes its bytes to a new file and reads it back through read_csv_rows.
// The reading is therefore tested from disk, byte-order mark and encoding checks included.
class TestDelimited : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Counts writes so that each file gets its own name: file1.csv, file2.csv and so on, all
    // inside m_dir.
    int m_serial = 0;
    QString write(const QByteArray& bytes) {
        const QString path = m_dir.filePath(QStringLiteral("file%1.csv").arg(++m_serial));
        // A failed write gives an empty path instead of a path holding some other case's bytes.
        if (!write_bytes(path, bytes))
            return {};
        return path;
    }

private slots:
    void readCsvRows_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<RowList>("expected");

        QTest::newRow("comma, CR LF")
            << QByteArray("first,last,email\r\nAnn,Lee,a@x.org\r\n")
            << RowList{{"first", "last", "email"}, {"Ann", "Lee", "a@x.org"}};
        QTest::newRow("semicolon with decimal commas")
            << QByteArray("Name;Amount;Mail\nAnn;1,50;a@x\nBob;2,75;b@x\nCy;3;c@x\n")
            << RowList{{"Name", "Amount", "Mail"},
                       {"Ann", "1,50", "a@x"},
                       {"Bob", "2,75", "b@x"},
                       {"Cy", "3", "c@x"}};
        QTest::newRow("tab") << QByteArray("a\tb, c\td\ne\tf\tg\n")
                             << RowList{{"a", "b, c", "d"}, {"e", "f", "g"}};
        // Both delimiters appear once on every line. The tie goes to the comma, and the semicolon
        // stays inside the field.
        QTest::newRow("tie comma and semicolon: comma")
            << QByteArray("a,b;c\nd,e;f\n") << RowList{{"a", "b;c"}, {"d", "e;f"}};
        QTest::newRow("tie tab and semicolon: tab")
            << QByteArray("a\tb;c\nd\te;f\n") << RowList{{"a", "b;c"}, {"d", "e;f"}};
        // Single quotes are taken as the quote character when they enclose the fields, so the
        // comma inside 'Lee, Ann' does not split it.
        QTest::newRow("single quotes") << QByteArray("'Lee, Ann','ann@x.org'\n'Bo','bo@x.org'\n")
                                       << RowList{{"Lee, Ann", "ann@x.org"}, {"Bo", "bo@x.org"}};
        // Apostrophes in the middle of a field do not switch the quote character, so the names
        // keep them as text.
        QTest::newRow("apostrophes inside names stay text")
            << QByteArray("O'Brien,x@y\nD'Arcy,z@y\n")
            << RowList{{"O'Brien", "x@y"}, {"D'Arcy", "z@y"}};
        QTest::newRow("doubled quotes") << QByteArray("\"say \"\"hi\"\"\",x\n\"b\",y\n")
                                        << RowList{{"say \"hi\"", "x"}, {"b", "y"}};
        // Every comma here is followed by a space, so the space is skipped, including before a
        // quoted field.
        QTest::newRow("spaces after every delimiter are skipped")
            << QByteArray("a, \"b, c\", d\ne, f, g\n")
            << RowList{{"a", "b, c", "d"}, {"e", "f", "g"}};
        // Not every delimiter is followed by a space in this file, so leading and trailing spaces
        // stay in the fields.
        QTest::newRow("spaces kept otherwise, fields untrimmed")
            << QByteArray("  a  , b,c\nd,e ,f\n")
            << RowList{{"  a  ", " b", "c"}, {"d", "e ", "f"}};
        // The mark is removed only at the very start of the file.
        QTest::newRow("byte-order mark removed once") << QByteArray(
                                                             "\xef\xbb\xbf"
                                                             "email,n\nx@y,1\n")
                                                      << RowList{{"email", "n"}, {"x@y", "1"}};
        // A line holding only spaces, tabs and delimiters is dropped like an empty line, whether
        // it ends in LF or CR LF.
        QTest::newRow("blank lines and lines of delimiters dropped")
            << QByteArray("a,b\n\n , \n\t\n,,\r\nc,d\n") << RowList{{"a", "b"}, {"c", "d"}};
        QTest::newRow("one column")
            << QByteArray("ann@x.org\nbob@y.org\n") << RowList{{"ann@x.org"}, {"bob@y.org"}};
        QTest::newRow("empty file") << QByteArray() << RowList{};
        QTest::newRow("only a byte-order mark") << QByteArray("\xef\xbb\xbf") << RowList{};
        QTest::newRow("lone CR line ends")
            << QByteArray("a,b\rc,d\r") << RowList{{"a", "b"}, {"c", "d"}};
        QTest::newRow("line ends inside quotes kept")
            << QByteArray("\"multi\r\nline\",x\ny,z\n")
            << RowList{{"multi\r\nline", "x"}, {"y", "z"}};
        QTest::newRow("quote inside a field is ordinary")
            << QByteArray("ab\"c,d\ne,f\n") << RowList{{"ab\"c", "d"}, {"e", "f"}};
        // After the closing quote, the rest of the field up to the delimiter is appended: "ab"
        // followed by cd gives abcd.
        QTest::newRow("text after closing quote appended")
            << QByteArray("\"ab\"cd,e\nf,g\n") << RowList{{"abcd", "e"}, {"f", "g"}};
        // An unclosed quote runs to the end of the file, and the line break inside it is kept.
        QTest::newRow("quote still open at the end")
            << QByteArray("a,b\nc,\"open\nstill") << RowList{{"a", "b"}, {"c", "open\nstill"}};
        // No candidate delimiter appears on every line, so the comma default applies and "g;h"
        // stays one field.
        QTest::newRow("no delimiter recurs: comma dialect")
            << QByteArray("a,b\nc\nd,e,f\ng;h\ni\n")
            << RowList{{"a", "b"}, {"c"}, {"d", "e", "f"}, {"g;h"}, {"i"}};
        // Rows with fewer or more fields than the header are still split on the tab. The stray row
        // gives three empty fields before its text.
        QTest::newRow("ragged rows keep their delimiter")
            << QByteArray("first\tlast\temail\nBo\nAnn\tLee\ta@x\n\t\t\tstray\nCy\tRay\tc@x\n")
            << RowList{{"first", "last", "email"},
                       {"Bo"},
                       {"Ann", "Lee", "a@x"},
                       {"", "", "", "stray"},
                       {"Cy", "Ray", "c@x"}};
        // A semicolon that appears in only one of the three lines does not make it the delimiter.
        QTest::newRow("a semicolon in a minority of rows does not split")
            << QByteArray("Lee; Ann\nBo\nCy\n") << RowList{{"Lee; Ann"}, {"Bo"}, {"Cy"}};
        QTest::newRow("trailing delimiter gives an empty field")
            << QByteArray("a;b;\nc;d;") << RowList{{"a", "b", ""}, {"c", "d", ""}};
        // Only the leading mark is removed. The same bytes later in the file stay in the field as
        // U+FEFF.
        QTest::newRow("repeated values, and a mark inside a later field kept")
            << QByteArray(
                   "a,b,x\na,\xef\xbb\xbf"
                   "b,x\na,b,y\n")
            << RowList{{"a", "b", "x"}, {"a", QStringLiteral("\uFEFFb"), "x"}, {"a", "b", "y"}};
        QTest::newRow("non-ASCII text")
            << QString::fromUtf8("Zoë;Ørsted;z@ø.dk\nÅsa;Ek;a@e.se\n").toUtf8()
            << RowList{{QStringLiteral("Zoë"), QStringLiteral("Ørsted"), QStringLiteral("z@ø.dk")},
                       {QStringLiteral("Åsa"), "Ek", "a@e.se"}};
    }
    void readCsvRows() {
        QFETCH(QByteArray, content);
        QFETCH(RowList, expected);
        // Rows is turned into a RowList so that QCOMPARE can print both sides when they differ.
        const Rows rows = read_csv_rows(write(content));
        QCOMPARE(RowList(rows.begin(), rows.end()), expected);
    }

    // Only the first 4,096 characters decide the dialect; a partial last line of the sample
    // does not spoil it.
    void sampleDecidesTheDialect() {
        // Each line is 24 characters. The loop stops after 171 lines, which is 4,104 characters,
        // so the 4,096-character sample ends 16 characters into the last of them.
        QByteArray text;
        while (text.size() < 4090)
            text += "Ann;Lee;ann@example.org\n";
        // This line has three commas and one semicolon. It lies past the sample, so it is split on
        // the semicolon found there.
        text += "x,y,z;w\n";  // after the sample: still read with ";"
        const Rows rows = read_csv_rows(write(text));
        QCOMPARE(rows.back(), (QStringList{"x,y,z", "w"}));
        QCOMPARE(rows.front(), (QStringList{"Ann", "Lee", "ann@example.org"}));
    }

    void detectDialect_data() {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<QChar>("delimiter");
        QTest::addColumn<QChar>("quote");
        QTest::addColumn<bool>("skip");
        // With nothing to count, the defaults apply: comma, double quote, and spaces kept.
        QTest::newRow("empty") << "" << QChar(u',') << QChar(u'"') << false;
        QTest::newRow("semicolon") << "a;b\nc;d\n" << QChar(u';') << QChar(u'"') << false;
        // Every comma is followed by a space, so skip_initial_space is detected along with the
        // single quote.
        QTest::newRow("single quotes, spaces") << "'a', 'b'\n'c', 'd'\n"
                                               << QChar(u',') << QChar(u'\'') << true;
        // Commas inside quotes are not counted, so the semicolon outside them wins.
        QTest::newRow("comma in quotes does not count") << "\"a,b\";c\n\"d,e\";f\n"
                                                        << QChar(u';') << QChar(u'"') << false;
    }
    void detectDialect() {
        QFETCH(QString, sample);
        QFETCH(QChar, delimiter);
        QFETCH(QChar, quote);
        QFETCH(bool, skip);
        const CsvDialect d = detect_dialect(sample);
        QCOMPARE(d.delimiter, delimiter);
        QCOMPARE(d.quote, quote);
        QCOMPARE(d.skip_initial_space, skip);
    }

    void failures_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("needle");
        // The needle is a byte offset from the start of the file. a, comma, b, LF, c and comma
        // take bytes 0 to 5, so the invalid byte sits at offset 6.
        QTest::newRow("invalid byte") << QByteArray("a,b\nc,\xff\n") << "offset 6";
        QTest::newRow("truncated sequence at the end") << QByteArray("a,\xc3") << "UTF-8";
        QTest::newRow("encoded surrogate") << QByteArray("a,\xed\xa0\x80") << "UTF-8";
        // The whole file is one invalid sequence, so the error points at its first byte.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << "offset 0";
        // A Latin-1 letter is rejected as invalid UTF-8. The reader does not fall back to another
        // encoding.
        QTest::newRow("Latin-1 text") << QByteArray("Zo\xeb,z@x\n") << "UTF-8";
    }
    void failures() {
        QFETCH(QByteArray, content);
        QFETCH(QString, needle);
        try {
            read_csv_rows(write(content));
            // Reached only if read_csv_rows returns without throwing.
            QFAIL("no error");
        } catch (const ImportError& e) {
            QVERIFY2(e.text().contains(needle), qPrintable(e.text()));
        }
    }

    // A file of nothing but delimiters must not exhaust memory: past the cell limit the read
    // stops with an error.
    void cellLimit() {
        const CsvDialect comma;
        // Two rows of three cells is exactly 6, so a limit of 6 passes: reaching the limit is
        // allowed.
        QCOMPARE(parse_delimited(u"a,b,c\nd,e,f", comma, 6).size(), size_t(2));
        try {
            // A limit of 5 is passed by the sixth cell, and the message names the limit.
            parse_delimited(u"a,b,c\nd,e,f", comma, 5);
            QFAIL("no error");
        } catch (const ImportError& e) {
            QVERIFY2(e.text().contains("more than 5 cells"), qPrintable(e.text()));
        }
        // One line of 100 semicolons holds 101 empty cells, over the limit of 50, so it has to
        // throw.
        QVERIFY_THROWS_EXCEPTION(ImportError,
                                 parse_delimited(QString(100, u';'), CsvDialect{u';'}, 50));
    }

    void missingFile() {
        // Both a missing path and a directory are reported as ImportError rather than read as
        // empty.
        QVERIFY_THROWS_EXCEPTION(ImportError, read_csv_rows(m_dir.filePath("nope.csv")));
        // a folder is no file either
        QVERIFY_THROWS_EXCEPTION(ImportError, read_csv_rows(m_dir.path()));
    }
};

QTEST_GUILESS_MAIN(TestDelimited)
#include "test_delimited.moc"
