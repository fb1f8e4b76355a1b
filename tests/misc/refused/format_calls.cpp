// Format calls the compiler must refuse, one per CASE, and CASE 0: the same
// calls written right, which must compile (so that a refusal is known to come
// from the check, not from a broken build line). run.cmake compiles each case
// and looks for the word after "refused:" in the compiler's message.
#include <chrono>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/stdlog.hpp"

namespace orv {

void calls(const Error& e, int n, const std::string& s, const std::vector<std::string>& list) {
#if CASE == 0
  (void)Sprintf("%s and %d", s, n);
  (void)Sprintf("100%% of %v %q %x", list, s, n);
  (void)Errorf("read: %w", e);
  (void)Errorf("100% as it is");
  logging::Infof("pause %v, %t", std::chrono::seconds(2), true);
  logging::Warningf("50% printed as it is");
  misc::StdLogf("%-16s|%.1f", s, 1.5);
  // a text that is not a literal is taken as it is
  const std::string built = s + "%d";
  (void)Sprintf(built, n);
  (void)Sprintf(n > 0 ? "%s" : "value %d", s);
#elif CASE == 1   // refused: verbWithoutArgument
  (void)Sprintf("%s and %d", s);
#elif CASE == 2   // refused: argumentWithoutVerb
  (void)Sprintf("%s", s, n);
#elif CASE == 3   // refused: verbCannotTakeArgument
  (void)Sprintf("port %d", s);
#elif CASE == 4   // refused: verbCannotTakeArgument
  (void)Errorf("flag %t: %w", n, e);
#elif CASE == 5   // refused: verbCannotTakeArgument
  (void)Sprintf("%s", 1.5);
#elif CASE == 6   // refused: verbCannotTakeArgument
  (void)Sprintf("unknown %y", n);
#elif CASE == 7   // refused: endsInsideVerb
  (void)Sprintf("%s trailing %", s);
#elif CASE == 8   // refused: verbWithoutArgument
  (void)Sprintf("%s");
#elif CASE == 9   // refused: verbWithoutArgument
  logging::Errorf("Connection[%s]: %v", s);
#elif CASE == 10  // refused: argumentWithoutVerb
  logging::Debugf(logging::Context{}, "dial", s);
#elif CASE == 11  // refused: verbCannotTakeArgument
  logging::HalcorTrace(3, "%d keys", list);
#elif CASE == 12  // refused: verbCannotTakeArgument
  misc::StdLogf("%q", std::chrono::seconds(1));
#endif
}

}  // namespace orv
