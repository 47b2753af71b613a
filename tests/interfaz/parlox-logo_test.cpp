/*
 * Runs the same checks over two logos stored as constant arrays of packed RGB bytes. One test
 * applies a logo to an image and checks that the pixbuf points into the array itself; the other
 * reads the array directly and checks that it holds a drawing and not a flat fill. Both loop over
 * one table of functions, data and expected geometry.
 */
#include <gtest/gtest.h>

#include <set>

#include "entorno.hpp"
#include "parlox-logo.hpp"

// `fila` is the row stride in bytes, three per pixel without padding: 256 * 3 = 768, and 143 * 3 =
// 429.
struct Logo {
    const char *nombre;
    void (*aplicar)(GtkWidget *);
    const unsigned char *datos;
    int ancho, alto, fila;
};

static const Logo logos[] = {
    {"large", Aplicar_logo, PARLOX_LOGO_pixel_data, 256, 128, 768},
    {"small", Aplicar_logo_mini, PARLOX_MINI_pixel_data, 143, 64, 429},
};

TEST(Logo, ApplyingWrapsTheConstantArrayInPlaceAndTheImageHoldsTheOnlyReference)
{
    for (const Logo &logo : logos) {
        SCOPED_TRACE(logo.nombre);
        // Sinking the floating reference makes the test the owner, so the unref below destroys the
        // image.
        GtkWidget *imagen = g_object_ref_sink(gtk_image_new());
        logo.aplicar(imagen);
        ASSERT_EQ(gtk_image_get_storage_type(GTK_IMAGE(imagen)), GTK_IMAGE_PIXBUF);
        GdkPixbuf *pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(imagen));
        EXPECT_EQ(gdk_pixbuf_get_colorspace(pixbuf), GDK_COLORSPACE_RGB);
        EXPECT_FALSE(gdk_pixbuf_get_has_alpha(pixbuf));
        EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), logo.ancho);
        EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), logo.alto);
        EXPECT_EQ(gdk_pixbuf_get_rowstride(pixbuf), logo.fila);
        EXPECT_EQ(gdk_pixbuf_get_pixels(pixbuf), logo.datos) << "the picture is not copied";
        EXPECT_EQ(G_OBJECT(pixbuf)->ref_count, 1u);
        g_object_unref(imagen);
    }
}

// The arrays hold a picture: a background and a drawing in several colours over a good part of it.
TEST(Logo, ArraysHoldADrawingOnABackground)
{
    for (const Logo &logo : logos) {
        SCOPED_TRACE(logo.nombre);
        std::set<unsigned> colores;
        const unsigned char *esquina = logo.datos;
        int dibujados = 0;
        for (int i = 0; i < logo.ancho * logo.alto; i++) {
            const unsigned char *p = logo.datos + i * 3;
            colores.insert(p[0] << 16 | p[1] << 8 | p[2]);
            // The background is a soft gradient: the drawing stands well apart from it.
            int distancia = abs(p[0] - esquina[0]) + abs(p[1] - esquina[1]) + abs(p[2] - esquina[2]);
            // The distance adds up three channel differences, so it runs from 0 to 765.
            dibujados += distancia > 120 ? 1 : 0;
        }
        EXPECT_GE(colores.size(), 16u);
        double parte = (double)dibujados / (logo.ancho * logo.alto);
        EXPECT_GT(parte, 0.15);
        EXPECT_LT(parte, 0.85);
    }
}
