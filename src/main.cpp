#include "cmd/root.h"

int main(int argc, char** argv) { return vek::cmd::Execute(argc, argv); }
