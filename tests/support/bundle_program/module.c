// The page bridge of the update tests' bundles: a real module of this
// computer's processor, never loaded.
int corvenly_test_page_bridge(void) { return 0; }
