// A stand-in for the external confirmation library: only its entry point.
extern "C" __attribute__((visibility("default"))) int LoginUiConfirmShow(void*)
{
    return 0;
}
