// Stand-in until the elevated file-operation runner is built: the mode exists
// and answers as the runner does when no job path is given.
#include "main/app.h"

namespace vrn {
int run_elevated_job(const std::vector<std::string>& args) { return args.empty() ? 2 : 3; }
}  // namespace vrn
