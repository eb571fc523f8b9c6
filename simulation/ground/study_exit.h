// How a study ends before its sweep is done. Where a file cannot be opened or
// written, memory runs out or the study is interrupted, the code throws a
// StudyExit with the program's exit status instead of calling exit(): the
// stack unwinds to the run driver, and on the way every line writer hands its
// rows to its stream, the trace thread finishes and every file is closed, so
// that each output holds exactly the rows formed before the failure, whole.
// The guards of the methods let it pass.
#pragma once

namespace sitesim {

struct StudyExit {
  int status;  // 1 for a failure, 128 + the signal's number for an interrupt
};

[[noreturn]] inline void end_study(int status) { throw StudyExit{status}; }

}  // namespace sitesim
