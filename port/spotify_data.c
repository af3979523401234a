#include "spotify_data.h"

spotify_c_data_t g_spotify_c_data;
