// Digital signal helpers. Stateless; safe from any thread.
#pragma once

// One-pole low-pass filter step: alpha x previous output + (1 - alpha) x input.
// alpha near 1 smooths more.
float dsp_low_pass(float input, float previous, float alpha);
