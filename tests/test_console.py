import vesk.wenda as wenda

COLOURS = ["black", "red", "green", "yellow", "blue", "purple", "cyan", "white"]


def test_sgr_pieces_and_style_tables_exactly():
    assert (wenda.PREFIX, wenda.SUFFIX) == ("\x1b[1;", "\x1b[0m")
    style = wenda.STYLE
    assert list(style) == ["fore", "back", "mode", "level2color", "color2level", "tb"]
    assert all(type(table) is dict for table in style.values())
    assert list(style["fore"].items()) == [(c, 30 + i) for i, c in enumerate(COLOURS)]
    assert list(style["back"].items()) == [(c, 40 + i) for i, c in enumerate(COLOURS)]
    assert list(style["mode"].items()) == [
        ("default", 0), ("bold", 1), ("underline", 4), ("blink", 5), ("invert", 7), ("hide", 8)]
    assert list(style["level2color"].items()) == [
        ("DEBUG", "cyan"), ("INFO", "white"), ("WARNING", "yellow"), ("ERROR", "purple"), ("CRITICAL", "red")]
    assert list(style["color2level"].items()) == [
        ("black", "INFO"), ("red", "CRITICAL\U0001F480"), ("green", "DEBUG"), ("yellow", "WARNING\U0001F631"),
        ("blue", "RISK"), ("purple", "ERROR\U0001F92C"), ("cyan", "DEBUG\U0001F438"), ("white", "INFO\U0001F50A")]
    assert list(style["tb"].items()) == [
        ("trace", "\U0001F47D"), ("files", "\U0001F4CC"), ("lines", "\u2693"), ("error", "\U0001F41B"),
        ("split", "\U0001F4A5")]
