// A library for the loader test to load and unload.
extern "C" __attribute__((visibility("default"))) int lexora_test_answer() { return 42; }
