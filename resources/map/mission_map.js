// Draws a mission on a Leaflet map. Everything it shows (bounds, the curved line, pin texts,
// camera limits) is computed by the program; the page only draws and reports the camera.
//
// Inside the program the page talks to the "missionMap" object over QWebChannel. Opened as a
// standalone file (window.zelvoMission set), a small local stand-in plays that object's part.
(function () {
  'use strict';

  var LINE_COLOUR = '#2a8a34';

  // Marker boxes (the pin sits at the bottom centre of its box, its tip on the position).
  var WP_PIN = { width: 122, height: 66 };
  var POI_PIN = { width: 84, height: 40 };
  // The strip along the bottom edge where the offline notice appears: the fit keeps the
  // mission clear of it.
  var NOTICE_ROOM = 34;

  function pin(kind, lines, shortText) {
    var root = document.createElement('div');
    root.className = 'zb-pin ' + kind;
    var label = document.createElement('div');
    label.className = 'zb-pin-label';
    lines.forEach(function (text) {
      var line = document.createElement('div');
      line.textContent = text;   // mission texts never become markup
      label.appendChild(line);
    });
    root.appendChild(label);
    if (shortText !== undefined) {
      // Shown instead of the label where labels would cover each other.
      var short = document.createElement('span');
      short.className = 'zb-pin-short';
      short.textContent = shortText;
      root.appendChild(short);
    }
    var tip = document.createElement('div');
    tip.className = 'zb-pin-tip';
    root.appendChild(tip);
    return root;
  }

  function pinMarker(lat, lng, kind, lines, size, shortText) {
    return L.marker([lat, lng], {
      icon: L.divIcon({
        className: 'zb-pin-icon',
        html: pin(kind, lines, shortText),
        iconSize: [size.width, size.height],
        iconAnchor: [size.width / 2, size.height]
      }),
      interactive: shortText !== undefined,   // waypoints answer the pointer (highlight)
      bubblingMouseEvents: false,
      keyboard: false
    });
  }

  // The screen box of a marker's label, from its element (layer points, so it follows panning).
  function labelBox(map, marker) {
    var label = marker.getElement() && marker.getElement().querySelector('.zb-pin-label');
    if (!label) return null;
    var p = map.latLngToLayerPoint(marker.getLatLng());
    var w = label.offsetWidth, h = label.offsetHeight;
    var tip = 11;
    return { left: p.x - w / 2, right: p.x + w / 2, top: p.y - tip - h, bottom: p.y - tip };
  }

  function overlaps(a, b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  // Labels that would cover an earlier one show the waypoint's number only; points of interest
  // and earlier waypoints keep their whole label. A highlighted waypoint always shows it in full.
  function declutter(map, waypointMarkers, poiMarkers, highlighted) {
    var placed = [];
    poiMarkers.forEach(function (m) { var b = labelBox(map, m); if (b) placed.push(b); });
    waypointMarkers.forEach(function (m, i) {
      var el = m.getElement();
      if (!el) return;
      el.classList.remove('zb-short');
      var b = labelBox(map, m);
      if (!b) return;
      var covered = placed.some(function (other) { return overlaps(b, other); });
      if (covered && i !== highlighted) {
        el.classList.add('zb-short');
      } else {
        placed.push(b);
      }
      // Whole labels stay above the short ones, the highlighted waypoint above all.
      m.setZIndexOffset(i === highlighted ? 10000 : (covered ? 0 : 1000));
    });
  }

  function camera(map) {
    var c = map.getCenter();
    return { lat: c.lat, lng: c.lng, zoom: map.getZoom() };
  }

  function afterNextFrame(fn) {
    window.requestAnimationFrame(function () { window.setTimeout(fn, 0); });
  }

  function start(data, bridge) {
    var texts = data.texts || {};
    var map = L.map('map', {
      center: data.center,
      zoom: data.initialZoom,
      minZoom: 0,
      maxZoom: data.maxZoom,
      zoomSnap: 0,
      zoomDelta: 1,
      wheelPxPerZoomLevel: 120,
      zoomControl: false,
      attributionControl: false,
      boxZoom: false,
      keyboard: false,
      dragging: true,
      inertia: true,
      touchZoom: true,
      doubleClickZoom: true,
      scrollWheelZoom: true
    });
    L.control.attribution({ position: 'bottomright', prefix: false }).addAttribution(data.attribution).addTo(map);
    L.control.zoom({ position: 'topleft', zoomInTitle: texts.zoomIn || 'Zoom in',
                     zoomOutTitle: texts.zoomOut || 'Zoom out' }).addTo(map);

    // Said once, over the map, when tiles cannot be had (offline, or the server refuses).
    var notice = document.createElement('div');
    notice.className = 'zb-notice';
    notice.textContent = texts.tilesOffline || '';
    notice.hidden = true;
    map.getContainer().appendChild(notice);

    // Added once the view is fitted: tiles of the provisional first view would be fetched for
    // nothing (and their aborted downloads would never reach the cache).
    var tiles = L.tileLayer(data.tileUrl, {
      tileSize: 256,
      maxNativeZoom: data.maxNativeZoom,
      maxZoom: data.maxZoom
    });

    var line = null;
    if (data.line.length >= 2) {
      line = L.polyline(data.line, {
        color: LINE_COLOUR, weight: 4, opacity: 1, lineCap: 'round', lineJoin: 'round', interactive: false
      }).addTo(map);
    }
    var waypointMarkers = data.waypoints.map(function (w, i) {
      var number = w.number !== undefined ? w.number : i + 1;
      return pinMarker(w.lat, w.lng, 'zb-wp', [w.line1, w.line2], WP_PIN, String(number)).addTo(map);
    });
    var poiMarkers = data.pois.map(function (p) {
      return pinMarker(p.lat, p.lng, 'zb-poi', [p.label], POI_PIN).addTo(map);
    });

    var state = { limits: null, enforcing: false, settled: false, tilesLoaded: false, tileFailures: 0,
                  highlighted: -1 };

    function highlight(index) {
      state.highlighted = index;
      waypointMarkers.forEach(function (m, i) {
        var el = m.getElement();
        if (el) el.classList.toggle('zb-highlight', i === index);
      });
      declutter(map, waypointMarkers, poiMarkers, index);
    }
    waypointMarkers.forEach(function (m, i) {
      m.on('mouseover', function () { highlight(i); if (bridge.waypointHovered) bridge.waypointHovered(i); });
      m.on('mouseout', function () { highlight(-1); if (bridge.waypointHovered) bridge.waypointHovered(-1); });
    });
    map.on('zoomend', function () { declutter(map, waypointMarkers, poiMarkers, state.highlighted); });

    window.zelvoMap = { map: map, tiles: tiles, line: line, waypointMarkers: waypointMarkers,
                        poiMarkers: poiMarkers, state: state, notice: notice, highlight: highlight };

    // Dragging stops at the pan limit instead of snapping back afterwards.
    map.dragging._draggable.on('predrag', function () {
      if (!state.limits) return;
      var d = map.dragging._draggable;
      var half = map.getSize().divideBy(2);
      var centre = map.layerPointToLatLng(half.subtract(d._newPos));
      var box = state.limits;
      var lat = Math.min(Math.max(centre.lat, box.south), box.north);
      var lng = Math.min(Math.max(centre.lng, box.west), box.east);
      if (lat !== centre.lat || lng !== centre.lng) {
        d._newPos = half.subtract(map.latLngToLayerPoint([lat, lng]));
      }
    });

    map.on('moveend', function () {
      var c = camera(map);
      bridge.cameraChanged(c.lat, c.lng, c.zoom);
    });
    tiles.on('load', function () {
      state.tilesLoaded = true;
      bridge.tilesLoaded();
    });
    tiles.on('tileload', function () { notice.hidden = true; state.tileFailures = 0; });
    tiles.on('tileerror', function () {
      state.tileFailures += 1;
      notice.hidden = false;
    });

    // The fit keeps the pins' labels on screen (they stand above their positions, half their
    // width to each side) and clear of the notice's strip at the bottom.
    var pinBox = waypointMarkers.length ? WP_PIN : (poiMarkers.length ? POI_PIN : { width: 0, height: 0 });
    bridge.fitBoundsRequested.connect(function (north, south, east, west, margin, maxZoom) {
      map.fitBounds([[south, west], [north, east]], {
        paddingTopLeft: [margin + pinBox.width / 2, margin + pinBox.height],
        paddingBottomRight: [margin + pinBox.width / 2, margin + NOTICE_ROOM],
        maxZoom: maxZoom, animate: false
      });
      declutter(map, waypointMarkers, poiMarkers, state.highlighted);
      tiles.addTo(map);
      afterNextFrame(function () {
        var c = camera(map);
        var b = map.getBounds();
        bridge.fitSettled(c.zoom, c.lat, c.lng, b.getNorth(), b.getSouth(), b.getEast(), b.getWest());
      });
    });
    bridge.limitsChanged.connect(function (north, south, east, west, minZoom) {
      state.limits = { north: north, south: south, east: east, west: west, minZoom: minZoom };
      // The zoom-out button stops where the limit is.
      map.setMinZoom(minZoom);
    });
    if (bridge.highlightRequested) {
      bridge.highlightRequested.connect(function (index) { highlight(index); });
    }
    bridge.moveCameraRequested.connect(function (lat, lng, zoom) {
      map.setView([lat, lng], zoom, { animate: false });
      afterNextFrame(function () { bridge.cameraCorrected(); });
    });
    // Moving a hair and back makes the tile layer load the tiles of the final view, after the
    // dialog has reached its size.
    bridge.nudgeRequested.connect(function (latitudeDelta) {
      var c = camera(map);
      map.invalidateSize({ animate: false });
      map.setView([c.lat + latitudeDelta, c.lng], c.zoom, { animate: false });
      afterNextFrame(function () {
        // (Not tiles.redraw(): it asks for tiles at the fractional zoom a fitted view has.)
        map.setView([c.lat, c.lng], c.zoom, { animate: false });
        state.settled = true;
        bridge.postOpenSettled();
      });
    });

    map.whenReady(function () { bridge.mapReady(); });
  }

  // The program's rules for a page opened outside the program (kept in step with the C++ ones).
  function localBridge() {
    function signal() {
      var handlers = [];
      var s = function () {
        var args = arguments;
        handlers.forEach(function (h) { h.apply(null, args); });
      };
      s.connect = function (h) { handlers.push(h); };
      return s;
    }
    var b = {
      fitBoundsRequested: signal(), limitsChanged: signal(), moveCameraRequested: signal(), nudgeRequested: signal()
    };
    var data = window.zelvoMission;
    var openedAt = Date.now();   // the post-open wait runs from here, as in the program
    var limits = null;
    var enforcing = false;
    var fitted = false;
    b.mapReady = function () {
      if (fitted) return;
      fitted = true;
      var box = data.bounds;
      b.fitBoundsRequested(box.north, box.south, box.east, box.west, data.fitMargin, data.maxZoom);
    };
    b.fitSettled = function (zoom, lat, lng, north, south, east, west) {
      var latHalf = 0.4 * Math.abs(north - south);
      var lngHalf = 0.4 * Math.abs(east - west);
      limits = { north: lat + latHalf, south: lat - latHalf, east: lng + lngHalf, west: lng - lngHalf,
                 minZoom: zoom - Math.log(1.2) / Math.log(2) };
      b.limitsChanged(limits.north, limits.south, limits.east, limits.west, limits.minZoom);
      window.setTimeout(function () { b.nudgeRequested(1e-7); }, Math.max(0, 220 - (Date.now() - openedAt)));
    };
    b.cameraChanged = function (lat, lng, zoom) {
      if (enforcing || !limits) return;
      var cl = Math.min(Math.max(lat, limits.south), limits.north);
      var cg = Math.min(Math.max(lng, limits.west), limits.east);
      var cz = Math.max(zoom, limits.minZoom);
      if (Math.abs(cl - lat) > 1e-12 || Math.abs(cg - lng) > 1e-12 || Math.abs(cz - zoom) > 1e-12) {
        enforcing = true;
        b.moveCameraRequested(cl, cg, cz);
      }
    };
    b.cameraCorrected = function () { enforcing = false; };
    b.tilesLoaded = function () {};
    b.postOpenSettled = function () {};
    return b;
  }

  if (window.zelvoMission) {
    start(window.zelvoMission, localBridge());
  } else {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var bridge = channel.objects.missionMap;
      start(JSON.parse(bridge.pageDataJson), bridge);
    });
  }
})();
