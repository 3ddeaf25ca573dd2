// Hardware random numbers over RNG.
//
// A seed error makes the generator discard its conditioning output: the
// twelve words already in the output buffer are read away before a word is
// taken.

#include "opal_hal_random.h"

#include <stdlib.h>

#include "lib/opal/core/check.h"
#include "lib/opal/core/mutex.h"
#include "opal_hal_bus.h"
#include "opal_hal/regs/rcc.h"
#include "opal_hal/regs/rng.h"

namespace {

OpalMutex* random_mutex = nullptr;
constexpr uint32_t random_seed_error_discard = 12;

} // namespace

void opal_hal_random_init(void) {
    opal_hal_bus_enable(OpalHalBusRNG);
    RCC->CCIPR2 &= ~RCC_CCIPR2_RNGSEL_Msk;
    random_mutex = opal_mutex_alloc(OpalMutexTypeNormal);
    srand(opal_hal_random_get());
}

uint32_t opal_hal_random_get(void) {
    opal_check(opal_mutex_acquire(random_mutex, OpalWaitForever) == OpalStatusOk);
    RNG->CR |= RNG_CR_RNGEN;
    for (;;) {
        const uint32_t status = RNG->SR;
        if (status & RNG_SR_CECS) RNG->SR = ~RNG_SR_CEIS;
        if (status & RNG_SR_SECS) {
            RNG->SR = ~RNG_SR_SEIS;
            for (uint32_t i = 0; i < random_seed_error_discard; i++) {
                (void)uint32_t(RNG->DR);
            }
        }
        if (!(status & (RNG_SR_CECS | RNG_SR_SECS)) && (status & RNG_SR_DRDY)) break;
    }
    const uint32_t word = RNG->DR;
    RNG->CR &= ~RNG_CR_RNGEN;
    opal_check(opal_mutex_release(random_mutex) == OpalStatusOk);
    return word;
}
