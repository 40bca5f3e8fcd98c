// The probe's scan is not built yet; the library exports nothing.
namespace {
[[maybe_unused]] const int kProbeVersion = 1;
}
