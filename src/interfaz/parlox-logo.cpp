#include "parlox-logo.hpp"

// The pixel arrays themselves are generated from assets/ into parlox-logo-datos.cpp.

// The pixbuf reads the constant array in place; the image keeps its own reference.
static void Aplicar(GtkWidget *imagen, const unsigned char *datos, int ancho, int alto, int fila)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_data(datos, GDK_COLORSPACE_RGB, FALSE, 8, ancho, alto, fila,
                                                 NULL, NULL);
    gtk_image_set_from_pixbuf(GTK_IMAGE(imagen), pixbuf);
    g_object_unref(pixbuf);
}

void Aplicar_logo(GtkWidget *imagen)
{
    Aplicar(imagen, PARLOX_LOGO_pixel_data, LOGO_ANCHO, LOGO_ALTO, LOGO_FILA);
}

void Aplicar_logo_mini(GtkWidget *imagen)
{
    Aplicar(imagen, PARLOX_MINI_pixel_data, MINI_ANCHO, MINI_ALTO, MINI_FILA);
}
