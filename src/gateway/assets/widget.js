// The feedback widget; served at /__kolvi/widget.js.
