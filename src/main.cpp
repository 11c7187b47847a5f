#include "app/app.h"

int main(int argc, char** argv) { return pondix::RunProgram(argc, argv); }
