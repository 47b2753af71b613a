// The two embedded logos: RGB, 8 bits a sample, no alpha, rows without padding.
#pragma once

#include <gtk/gtk.h>

constexpr int LOGO_ANCHO = 256, LOGO_ALTO = 128, LOGO_FILA = 768;
constexpr int MINI_ANCHO = 143, MINI_ALTO = 64, MINI_FILA = 429;

extern const unsigned char PARLOX_LOGO_pixel_data[LOGO_FILA * LOGO_ALTO];
extern const unsigned char PARLOX_MINI_pixel_data[MINI_FILA * MINI_ALTO];

void Aplicar_logo(GtkWidget *imagen);
void Aplicar_logo_mini(GtkWidget *imagen);
