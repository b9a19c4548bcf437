// Background address refresh of the tracker (placeholder until the geocoder lands).
