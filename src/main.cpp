#include "cmd/root.h"

// Fixed text: the exit status, as Execute returns it
int main(int argc, char** argv) { return vek::cmd::Execute(argc, argv); }
