#include "main/commands.h"

int main(int argc, char** argv) { return velanx::cli::Main(argc, argv); }
