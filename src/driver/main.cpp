#include "driver/run.h"

int main(int argc, char** argv) { hashsift::run(argc, argv); }
