// members.txt import, CSV export and the spreadsheet import command.
#include "app/corvane_app.h"

namespace corvane {

void CorvaneApp::import_members_file() {}
void CorvaneApp::export_selected_csv() {}
void CorvaneApp::open_excel_csv_import() {}

}  // namespace corvane
