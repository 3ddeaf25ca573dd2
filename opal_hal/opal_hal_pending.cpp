// Hardware entry points that start-up calls but that this image does not
// build yet.
//
// Every definition here is a placeholder: it does the least that lets the
// runtime start (no hardware is touched). Whoever implements one of these
// functions in its own module deletes its placeholder here in the same
// change; a duplicate shows up as a link error.

// Placeholder: the SD/MMC module is not built yet; the start-up calls it.
void opal_hal_sdmmc_init(bool have_rtos) { (void)have_rtos; }
