// Velcap2, the recorder. It reads no arguments: the archive root is its own directory.
#include "recorder/RecorderService.h"

int main() { return recorder::RecorderEntryPoint(); }
