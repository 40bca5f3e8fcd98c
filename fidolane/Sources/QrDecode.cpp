#include "QrDecode.h"

#include <string.h>
#include <zbar.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "KyCommon.h"
#include "KyGuard.h"
#include "fidolane_abi.h"

namespace {

using namespace zbar;  // its C interface, which C++ sees in this namespace

// Owners of the scanner's objects, released in reverse order of creation.
struct ScannerOwner {
    zbar_image_scanner_t* p = zbar_image_scanner_create();
    ~ScannerOwner()
    {
        if (p) zbar_image_scanner_destroy(p);
    }
};

struct ImageOwner {
    zbar_image_t* p = zbar_image_create();
    ~ImageOwner()
    {
        if (p) zbar_image_destroy(p);
    }
};

// False for a missing file, an unknown format or a picture too large to load;
// the decoders may also throw on damaged input.
bool ReadGrey(const char* path, cv::Mat* grey)
{
    try {
        *grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
        return false;
    }
    return !grey->empty() && grey->type() == CV_8UC1 && grey->isContinuous();
}

// Each symbol's bytes by their own length, then "&".
std::string JoinSymbols(const zbar_image_t* image)
{
    std::string text;
    const zbar_symbol_set_t* symbols = zbar_image_get_symbols(image);
    const zbar_symbol_t* s = symbols ? zbar_symbol_set_first_symbol(symbols) : nullptr;
    for (; s; s = zbar_symbol_next(s)) {
        text.append(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
        text += '&';
    }
    return text;
}

uint32_t Scan(const char* imagePath, std::string* text)
{
    ScannerOwner scanner;
    if (!scanner.p) return KYR_NO_MEMORY;
    zbar_image_scanner_set_config(scanner.p, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);

    cv::Mat grey;
    if (!ReadGrey(imagePath, &grey)) return KY_FIDO_ERR_PARAM;
    const unsigned long pixels = static_cast<unsigned long>(grey.rows) * static_cast<unsigned long>(grey.cols);

    ImageOwner image;
    if (!image.p) return KYR_NO_MEMORY;
    zbar_image_set_format(image.p, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.p, static_cast<unsigned>(grey.cols), static_cast<unsigned>(grey.rows));
    // The matrix keeps the pixels; no cleanup handler, so ZBar never frees them.
    zbar_image_set_data(image.p, grey.data, pixels, nullptr);
    if (zbar_scan_image(scanner.p, image.p) < 0) return KY_FIDO_ERR_PARAM;
    *text = JoinSymbols(image.p);
    return KY_FIDO_OK;
}

} // namespace

uint32_t QrDecodeFile(const char* imagePath, char* result, uint32_t* len)
{
    KY_LOG(KY_LOG_FAILED, "pszImgPath=%s", imagePath ? imagePath : "(null)");
    if (!imagePath || !*imagePath || !len) return KY_FIDO_ERR_PARAM;

    std::string text;
    uint32_t rv = KyGuardCall([&] { return Scan(imagePath, &text); });
    if (rv == KY_FIDO_OK && text.size() > *len) {
        rv = KY_FIDO_ERR_BUFFER_TOO_SMALL;  // nothing is written, *len included
    } else if (rv == KY_FIDO_OK && !text.empty() && !result) {
        rv = KY_FIDO_ERR_PARAM;
    }
    if (rv != KY_FIDO_OK) {
        KY_LOG_RESULT(rv);
        return rv;
    }
    if (!text.empty()) memcpy(result, text.data(), text.size());
    *len = static_cast<uint32_t>(text.size());
    return KY_FIDO_OK;
}
