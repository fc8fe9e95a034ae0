// The process entry's elevated mode.
#include "main/app.h"
#include "ops/fileops.h"

namespace vrn {
int run_elevated_job(const std::vector<std::string>& args) { return elevated_op_main(args); }
}  // namespace vrn
