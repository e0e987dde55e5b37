// Package start-up for a libFuzzer build.
void zb_test_init_roots();

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zb_test_init_roots();
  return 0;
}
