#include "app/startup/MainApp.h"
namespace startup {
int RunProgram(int, char**) { return 0; }
}
