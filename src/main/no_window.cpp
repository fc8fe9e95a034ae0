// Used only by builds without the window shell.
#include "main/app.h"

namespace vrn {
bool run_window(const AppConfig&, std::string* error) {
  if (error) *error = "esta compilação não tem a janela";
  return false;
}
}  // namespace vrn
