// The customer hook object: the points where a customer build may change
// behaviour. This build has no state and changes nothing.
#pragma once
#include <stdint.h>

#include "KyResult.h"

namespace ViZevuDorera {

class IMiniApi;

class ICustMiniApi {
public:
    virtual ~ICustMiniApi() = default;
    virtual KyResult Initialized(IMiniApi* api) = 0;
    virtual void Finalize(IMiniApi* api) = 0;
    // Card data to display text; kind 0 label, 1 manufacturer, 2 model.
    virtual KyResult ConvertText(uint32_t kind, const uint8_t* in, uint32_t inLen, char* out, uint32_t outSize) = 0;
    // User text to card data.
    virtual KyResult ConvertData(uint32_t kind, const char* in, uint8_t* out, uint32_t* pOutLen) = 0;
};

ICustMiniApi* GetCustMiniApi();
void DeleteCustMiniApi();

}  // namespace ViZevuDorera
