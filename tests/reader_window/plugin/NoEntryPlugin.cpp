// A module named like the document reader that lacks its entry point.
extern "C" __attribute__((visibility("default"))) int lexora_test_other_function() { return 1; }
