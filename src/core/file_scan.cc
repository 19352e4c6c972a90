// The scan of one file: the line-by-line loop over fgetline, or the
// whole-buffer search where it can stand in for it, each handed the run's
// prepared search.
#include "core/file_scan.h"

#include "core/fast_scan.h"
#include "core/line_matcher.h"
#include "core/options.h"

namespace litseek {

void scan_file(FileNumber f, const BoundedString& name) {
  const PreparedSearch& s = prepared_search();
  scan.name = &name;
  scan.line_number = 0;
  scan.line_length = 0;
  scan.line_start = 0;
  if (fast_scan_enabled && fast_scan_applies(s, f)) {
    (void)fast_scan(s, f);
  } else {
    while (scan_one_piece(s, f) == Step::go_on) {
    }
  }
  scan.name = nullptr;  // name is valid only during the call
}

}  // namespace litseek
