#pragma once
namespace startup {
int RunProgram(int argc, char** argv);
}
