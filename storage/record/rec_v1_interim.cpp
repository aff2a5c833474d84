// Interim older-layout entries of the recorder (see rec_v1_interim.h).
#include "storage/record/rec_v1_interim.h"

#include "storage/card/stm_log.h"

extern "C" int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80])
{
    if (!req || !result || fd < 0) {
        STM_ERR("[STM]invalid params.");
        return -1;
    }
    // Event pictures of this kind live in the older layout's picture type;
    // a card of the current layout has none.
    STM_ERR("[STM]no valid disk");
    return -1;
}
