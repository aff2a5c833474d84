// Registration of the speaker's data models (from speaker_main).
#pragma once

void speaker_models_register();
