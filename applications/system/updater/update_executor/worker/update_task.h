// The stage bodies the update worker runs, in the worker's order. Each
// reports through update_executor_task_set_progress and returns false on a
// failure, which ends the run.
#pragma once

#include <stdbool.h>

#include "applications/system/updater/update_executor/update_executor_task.h"
#include "lib/toolbox/update_lib/dfu_file.h"

// This device's DFU parameters: what a DFU file's suffix must name.
extern const DfuValidationParams device_dfu_params;

// MCU firmware: checks the DFU file, writes its elements into internal flash
// and compares them.
bool update_task_write_dfu(UpdateExecutorTask* task);
// The check stage of the above on its own: opens the manifest's DFU file and
// validates it; a refusal leaves the stage at its code. *n_targets is the
// file's target count (0 on a refusal). Touches no flash.
bool update_task_check_dfu(UpdateExecutorTask* task, uint8_t* n_targets);

// Resources: checks the package's resource archive, then replaces the tree
// the installed resource manifest lists with it; the package's own files are
// kept from the archive's names.
bool update_task_run_resources(UpdateExecutorTask* task);

// SiWx917 radio stack (`use_stack_image`) or firmware through the chip's bootloader.
bool update_task_write_917(UpdateExecutorTask* task, bool use_stack_image);

// Page callbacks and the address check of the firmware stage.
bool update_task_flash_program_page(uint8_t page, const uint8_t* block, uint16_t length);
bool update_task_compare_flash(uint8_t page, const uint8_t* block, uint16_t length);
bool check_address_boundaries(size_t address);
// The flash a DFU file may write: from the base to the free end, and no
// further than 8-bit page numbers reach.
DfuFlashArea update_task_dfu_flash_area(void);
// The firmware stage's whole check of an open DFU file against this device
// (CRC, headers, element layout), before anything is written.
DfuFileError update_task_validate_dfu_file(
    File* file, DfuPageTaskProgressCb progress_cb, void* context, uint8_t* n_targets);
// Reports `percent` within the current stage; context is the task.
void update_task_file_progress(uint8_t percent, void* context);
